#include "platform/linux/qt/GLVideoPipeline.h"

#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <algorithm>
#include <cmath>

#include "video_receive/drawing/VideoFilterMath.h"

#ifndef GL_BGRA
#define GL_BGRA 0x80E1
#endif

namespace kavro::platform {

namespace {

using Kind = VideoFilterStep::Kind;
using Sharpen = VideoFilterStage::Sharpen;

enum class InputKind { nv12, bgra, texture };
enum class PassKind { rows, columns, direct, defringe };

const char* vertexSource = R"(#version 330 core
void main() {
    vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
    gl_Position = vec4(p, 0.0, 1.0);
}
)";

const char* commonSource = R"(#version 330 core
layout(location = 0) out vec4 fragColor;
uniform sampler2D source;

float luma(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }

float srgbEncode(float v) {
    float m = abs(v);
    float e = m <= 0.0031308 ? m * 12.92 : 1.055 * pow(m, 1.0 / 2.4) - 0.055;
    return v < 0.0 ? -e : e;
}
float srgbDecode(float v) {
    float m = abs(v);
    float l = m <= 0.04045 ? m / 12.92 : pow((m + 0.055) / 1.055, 2.4);
    return v < 0.0 ? -l : l;
}
vec3 srgbEncodeRGB(vec3 c) { return vec3(srgbEncode(c.r), srgbEncode(c.g), srgbEncode(c.b)); }
vec3 srgbDecodeRGB(vec3 c) { return vec3(srgbDecode(c.r), srgbDecode(c.g), srgbDecode(c.b)); }

// The tone-curve spline: per quarter of [0, 1] the coefficients in t.
float toneCurve(vec4 segments[4], float x) {
    x = clamp(x, 0.0, 1.0);
    int index = min(int(x / 0.25), 3);
    float t = x - 0.25 * float(index);
    vec4 s = segments[index];
    return s.x + t * (s.y + t * (s.z + t * s.w));
}
)";

// Where a pass reads its input: the planes of the source (converted, clamped,
// decoded and put through the first colour steps) or an intermediate target.
const char* nv12InputSource = R"(
uniform sampler2D chromaPlane;
uniform ivec2 chromaSize;
uniform vec3 levels;  // luma offset, luma scale, chroma scale
uniform vec4 matrix;  // R from Cr, G from Cb, G from Cr, B from Cb
// Bilinear in full precision: a filtering unit may round 8-bit texels' blend to 8 bits.
vec2 chromaAt(ivec2 q) {
    // Chroma samples sit at the centre of each 2 × 2 block of luma samples.
    ivec2 c0 = (q - 1) >> 1;
    vec2 t = vec2(q - 2 * c0) * 0.5 - 0.25;
    ivec2 c1 = min(c0 + 1, chromaSize - 1);
    c0 = max(c0, ivec2(0));
    vec2 bottom = mix(texelFetch(chromaPlane, c0, 0).rg, texelFetch(chromaPlane, ivec2(c1.x, c0.y), 0).rg, t.x);
    vec2 top = mix(texelFetch(chromaPlane, ivec2(c0.x, c1.y), 0).rg, texelFetch(chromaPlane, c1, 0).rg, t.x);
    return mix(bottom, top, t.y);
}
vec3 planeColour(ivec2 q) {
    float y = (texelFetch(source, q, 0).r - levels.x) * levels.y;
    vec2 cbcr = (chromaAt(q) - 128.0 / 255.0) * levels.z;
    return clamp(vec3(y + matrix.x * cbcr.y, y + matrix.y * cbcr.x + matrix.z * cbcr.y, y + matrix.w * cbcr.x),
                 0.0, 1.0);
}
)";

const char* bgraInputSource = R"(
vec3 planeColour(ivec2 q) { return texelFetch(source, q, 0).rgb; }
)";

const char* planeAddressSource = R"(
uniform ivec2 visibleOrigin;
uniform ivec2 planeSize;
// Input (x, y) counts from the visible part's bottom left; plane rows are stored top down.
ivec2 planePixel(int x, int y) {
    return clamp(ivec2(visibleOrigin.x + x, planeSize.y - 1 - (visibleOrigin.y + y)), ivec2(0), planeSize - 1);
}
)";

const char* finalOutputSource = R"(
uniform vec2 origin;
uniform vec2 stretch;
uniform ivec2 outSize;
ivec2 outputPixel() { return clamp(ivec2((gl_FragCoord.xy - origin) * stretch), ivec2(0), outSize - 1); }
)";

const char* intermediateOutputSource = R"(
ivec2 outputPixel() { return ivec2(gl_FragCoord.xy); }
)";

const char* defringeSource = R"(
uniform float amount;
uniform ivec2 inSize;
vec3 texel(ivec2 q) { return texelFetch(source, clamp(q, ivec2(0), inSize - 1), 0).rgb; }
vec3 defringe(ivec2 p) {
    vec3 centre = texel(p);
    float y = luma(centre);
    float edge = max(max(abs(y - luma(texel(p + ivec2(-1, 0)))), abs(y - luma(texel(p + ivec2(1, 0))))),
                     max(abs(y - luma(texel(p + ivec2(0, -1)))), abs(y - luma(texel(p + ivec2(0, 1))))));
    float chroma = max(max(centre.r, centre.g), centre.b) - min(min(centre.r, centre.g), centre.b);
    float mask = smoothstep(0.018, 0.16, edge) * smoothstep(0.025, 0.24, chroma);
    return centre + (vec3(y) - centre) * clamp(mask * amount, 0.0, 1.0);
}
)";

// Everything a generated program depends on; the source text is made from it.
struct ShaderSpec {
    PassKind pass = PassKind::rows;
    InputKind input = InputKind::texture;
    bool decode = false;
    std::vector<Kind> before;
    Sharpen sharpen = Sharpen::none;
    std::vector<Kind> after;
    bool final = false;
    bool encode = false;
    bool broken = false;
};

std::vector<Kind> kindsOf(const std::vector<VideoFilterStep>& steps) {
    std::vector<Kind> kinds;
    for (const auto& step : steps) kinds.push_back(step.kind);
    return kinds;
}

// Colour steps as statements on `c`; their numbers are uniforms `<prefix><i>` (a, b) and
// `<prefix><i>Curve`, so one program serves every value.
std::string colourStatements(const std::vector<Kind>& kinds, const std::string& prefix,
                             std::string& declarations) {
    std::string code;
    for (size_t i = 0; i < kinds.size(); ++i) {
        const std::string name = prefix + std::to_string(i);
        declarations += "uniform vec2 " + name + ";\n";
        switch (kinds[i]) {
            case Kind::linearToSRGB:
                code += "    c = srgbEncodeRGB(c);\n";
                break;
            case Kind::sRGBToLinear:
                code += "    c = srgbDecodeRGB(c);\n";
                break;
            case Kind::saturation:
                code += "    c = luma(c) + (c - luma(c)) * " + name + ".x;\n";
                break;
            case Kind::contrast:
                code += "    c = (c - 0.5) * " + name + ".x + 0.5;\n";
                break;
            case Kind::gainBias:
                code += "    c = c * " + name + ".x + " + name + ".y;\n";
                break;
            case Kind::toneCurve:
                declarations += "uniform vec4 " + name + "Curve[4];\n";
                code += "    c = vec3(toneCurve(" + name + "Curve, c.r), toneCurve(" + name +
                        "Curve, c.g), toneCurve(" + name + "Curve, c.b));\n";
                break;
            default:
                break;
        }
    }
    return code;
}

// Taps whose weights share one texel of the weight texture: four of one table or two pairs.
int tapsPerTexel(int tables) {
    return tables == 1 ? 4 : 2;
}

// One axis of a separable filter: `c` becomes the sum of the taps' samples
// (`sample` defines the sample `c` of input index `q`), and `blurred` that of
// `blurredTerm` under the second weights when sharpening is folded in.
std::string filterLoop(char axis, const std::string& sample, const std::string& blurredTerm,
                       Sharpen sharpen) {
    const std::string a(1, axis);
    const int group = tapsPerTexel(sharpen == Sharpen::none ? 1 : 2);
    const std::string g = std::to_string(group);
    std::string code =
        "    int first = int(texelFetch(taps, ivec2(0, p." + a + "), 0).r);\n    vec3 sum = vec3(0.0);\n";
    if (sharpen == Sharpen::luminance) code += "    float blurred = 0.0;\n";
    if (sharpen == Sharpen::rgb) code += "    vec3 blurred = vec3(0.0);\n";
    code += "    for (int k = 0; k < tapCount; k += " + g +
            ") {\n        vec4 w = texelFetch(taps, ivec2(1 + k / " + g + ", p." + a + "), 0);\n";
    static const char* components = "xyzw";
    for (int j = 0; j < group; ++j) {
        // Padding taps have no weight but still read inside the input.
        code += "        {\n            int q = min(first + k + " + std::to_string(j) + ", lastIndex);\n" +
                sample;
        if (sharpen == Sharpen::none) {
            code += std::string("            sum += w.") + components[j] + " * c;\n";
        } else {
            code += std::string("            sum += w.") + components[2 * j] + " * c;\n";
            code += std::string("            blurred += w.") + components[2 * j + 1] + " * " + blurredTerm +
                    ";\n";
        }
        code += "        }\n";
    }
    return code + "    }\n    vec3 c = sum;\n";
}

std::string shaderSource(const ShaderSpec& spec) {
    std::string declarations;
    std::string body;
    std::string text = commonSource;
    if (spec.broken) text += "this does not compile\n";
    if (spec.pass == PassKind::rows && spec.sharpen == Sharpen::rgb) {
        text += "layout(location = 1) out vec4 blurColor;\n";
    }

    // inputAt(x, y): one input sample with the colour steps that come before the filter.
    if (spec.input == InputKind::texture) {
        text += "vec3 inputAt(int x, int y) { return texelFetch(source, ivec2(x, y), 0).rgb; }\n";
    } else {
        text += spec.input == InputKind::nv12 ? nv12InputSource : bgraInputSource;
        text += planeAddressSource;
        const std::string before = colourStatements(spec.before, "before", declarations);
        text += declarations;
        declarations.clear();
        text += "vec3 inputAt(int x, int y) {\n    vec3 c = planeColour(planePixel(x, y));\n";
        if (spec.decode) text += "    c = srgbDecodeRGB(c);\n";
        text += before + "    return c;\n}\n";
    }

    if (spec.pass == PassKind::rows) {
        text += "uniform sampler2D taps;\nuniform int tapCount;\nuniform int lastIndex;\n";
        text += "void main() {\n    ivec2 p = ivec2(gl_FragCoord.xy);\n";
        text += filterLoop('x', "            vec3 c = inputAt(q, p.y);\n",
                           spec.sharpen == Sharpen::luminance ? "luma(c)" : "c", spec.sharpen);
        text += spec.sharpen == Sharpen::luminance ? "    fragColor = vec4(c, blurred);\n"
                                                   : "    fragColor = vec4(c, 1.0);\n";
        if (spec.sharpen == Sharpen::rgb) text += "    blurColor = vec4(blurred, 1.0);\n";
        text += "}\n";
        return text;
    }

    text += spec.final ? finalOutputSource : intermediateOutputSource;
    switch (spec.pass) {
        case PassKind::columns:
            text += "uniform sampler2D blurredRows;\nuniform sampler2D taps;\nuniform int tapCount;\n";
            text += "uniform int lastIndex;\n";
            text += "uniform float sharpenIntensity;\n";
            body = filterLoop(
                'y',
                "            vec4 t = texelFetch(source, ivec2(p.x, q), 0);\n"
                "            vec3 c = t.rgb;\n",
                spec.sharpen == Sharpen::luminance ? "t.a" : "texelFetch(blurredRows, ivec2(p.x, q), 0).rgb",
                spec.sharpen);
            if (spec.sharpen == Sharpen::luminance)
                body += "    c += sharpenIntensity * (luma(c) - blurred);\n";
            if (spec.sharpen == Sharpen::rgb) body += "    c += sharpenIntensity * (c - blurred);\n";
            break;
        case PassKind::direct:
            body = "    vec3 c = inputAt(p.x, p.y);\n";
            break;
        default:
            text += defringeSource;
            body = "    vec3 c = defringe(p);\n";
            break;
    }
    body += colourStatements(spec.after, "after", declarations);
    text += declarations;
    text += "void main() {\n    ivec2 p = outputPixel();\n" + body;
    if (spec.final) {
        text += "    c = clamp(c, 0.0, 1.0);\n";
        if (spec.encode) text += "    c = srgbEncodeRGB(c);\n";
    }
    text += "    fragColor = vec4(c, 1.0);\n}\n";
    return text;
}

const char* kernelName(VideoKernel kernel) {
    switch (kernel) {
        case VideoKernel::nearestNeighbor:
            return "nearest";
        case VideoKernel::area2:
            return "area2";
        case VideoKernel::area4:
            return "area4";
        case VideoKernel::pixelCenterLinear:
            return "pixel-center";
        case VideoKernel::defringe:
            return "defringe";
        case VideoKernel::bicubic:
            return "bicubic";
    }
    return "";
}

}  // namespace

struct GLVideoPipeline::Program {
    unsigned id = 0;
    QOpenGLExtraFunctions* gl = nullptr;

    int location(const char* name) const { return gl->glGetUniformLocation(id, name); }
    int location(const std::string& name) const { return location(name.c_str()); }
    void set(const char* name, int value) const { gl->glUniform1i(location(name), value); }
    void set(const char* name, float value) const { gl->glUniform1f(location(name), value); }
    void set(const char* name, int x, int y) const { gl->glUniform2i(location(name), x, y); }
    void set(const char* name, float x, float y) const { gl->glUniform2f(location(name), x, y); }
    void setColourSteps(const std::vector<VideoFilterStep>& steps, const std::string& prefix) const {
        for (size_t i = 0; i < steps.size(); ++i) {
            const std::string name = prefix + std::to_string(i);
            const auto& step = steps[i];
            gl->glUniform2f(location(name), static_cast<float>(step.a), static_cast<float>(step.b));
            if (step.kind != Kind::toneCurve) continue;
            const auto segments = toneCurveSegments(step.curve);
            float values[16];
            for (int s = 0; s < 4; ++s) {
                for (int k = 0; k < 4; ++k) values[s * 4 + k] = static_cast<float>(segments[s][k]);
            }
            gl->glUniform4fv(location(name + "Curve"), 4, values);
        }
    }
};

struct GLVideoPipeline::Target {
    unsigned textures[2] = {0, 0};
    unsigned framebuffer = 0;
    int width = 0;
    int height = 0;
    int attachments = 1;
    bool precise = false;
    bool inUse = false;
    uint64_t lastUsedFrame = 0;
};

struct GLVideoPipeline::TapTexture {
    unsigned texture = 0;
    int tapCount = 1;
};

// The plan of one chain and geometry, with its weights on the GPU and its programs.
struct GLVideoPipeline::PreparedPlan {
    std::vector<VideoFilterStep> steps;
    int width = 0;
    int height = 0;
    bool linear = true;
    PixelFormat format = PixelFormat::nv12;

    VideoFilterPlan plan;
    bool precise = false;  // intermediates in full floats
    struct Stage {
        TapTexture rows;
        TapTexture columns;
        Program* first = nullptr;   // rows, direct or defringe pass
        Program* second = nullptr;  // columns pass
        // The source converted in a pass of its own, where the rows pass would convert each sample many
        // times.
        bool convertFirst = false;
        Program* convert = nullptr;
    };
    std::vector<Stage> stages;
};

struct GLVideoPipeline::Input {
    InputKind kind = InputKind::texture;
    Target* target = nullptr;
    const PixelBuffer* buffer = nullptr;
    const Rect* visible = nullptr;
};

struct GLVideoPipeline::Output {
    Target* target = nullptr;  // none: the final framebuffer
    unsigned framebuffer = 0;
    int viewport[4] = {0, 0, 0, 0};
};

GLVideoPipeline::GLVideoPipeline(Options options) : options_(options) {}

GLVideoPipeline::~GLVideoPipeline() {
    if (!gl_) return;
    for (auto& target : targets_) {
        gl_->glDeleteFramebuffers(1, &target->framebuffer);
        gl_->glDeleteTextures(target->attachments, target->textures);
    }
    if (plan_) deleteTapTextures(*plan_);
    for (auto& [source, program] : programs_) {
        if (program && program->id) gl_->glDeleteProgram(program->id);
    }
    gl_->glDeleteTextures(2, planeTextures_);
    if (vertexArray_) gl_->glDeleteVertexArrays(1, &vertexArray_);
}

bool GLVideoPipeline::initialize() {
    auto* context = QOpenGLContext::currentContext();
    if (!context) {
        buildLog_ = "no current OpenGL context";
        return false;
    }
    gl_ = context->extraFunctions();
    gl_->glGenVertexArrays(1, &vertexArray_);
    gl_->glGenTextures(2, planeTextures_);
    usable_ = true;
    // The passes every frame may need: from either source format or a target, into a target or the view.
    ShaderSpec rowsSpec;
    rowsSpec.sharpen = Sharpen::luminance;
    ShaderSpec columnsSpec{
        PassKind::columns, InputKind::texture, false, {}, Sharpen::luminance, {}, true, true};
    ShaderSpec directSpec{PassKind::direct, InputKind::nv12, true, {}, Sharpen::none, {}, true, true};
    for (auto input : {InputKind::nv12, InputKind::bgra, InputKind::texture}) {
        rowsSpec.input = input;
        rowsSpec.decode = input != InputKind::texture;
        if (!program(shaderSource(rowsSpec))) usable_ = false;
    }
    if (!program(shaderSource(columnsSpec)) || !program(shaderSource(directSpec))) usable_ = false;

    kernels_ = VideoKernelSet::all();
    ShaderSpec defringeSpec{PassKind::defringe};
    defringeSpec.broken = options_.brokenKernels.has(VideoKernel::defringe);
    if (!program(shaderSource(defringeSpec))) kernels_.erase(VideoKernel::defringe);
    // The resampling kernels are weights made on the CPU and need no program of their own.
    for (auto kernel : {VideoKernel::nearestNeighbor, VideoKernel::area2, VideoKernel::area4,
                        VideoKernel::pixelCenterLinear, VideoKernel::bicubic}) {
        if (!options_.brokenKernels.has(kernel)) continue;
        kernels_.erase(kernel);
        buildLog_ += std::string(kernelName(kernel)) + ": left out\n";
    }
    return usable_;
}

GLVideoPipeline::Program* GLVideoPipeline::program(const std::string& source) {
    auto found = programs_.find(source);
    if (found != programs_.end()) return found->second && found->second->id ? found->second.get() : nullptr;
    auto compile = [&](unsigned type, const char* text, std::string& log) -> unsigned {
        const unsigned shader = gl_->glCreateShader(type);
        gl_->glShaderSource(shader, 1, &text, nullptr);
        gl_->glCompileShader(shader);
        int ok = 0;
        gl_->glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
        if (ok) return shader;
        char message[2048] = {};
        gl_->glGetShaderInfoLog(shader, sizeof message - 1, nullptr, message);
        log += message;
        gl_->glDeleteShader(shader);
        return 0;
    };
    auto result = std::make_unique<Program>();
    result->gl = gl_;
    std::string log;
    const unsigned vertex = compile(GL_VERTEX_SHADER, vertexSource, log);
    const unsigned fragment = compile(GL_FRAGMENT_SHADER, source.c_str(), log);
    if (vertex && fragment) {
        result->id = gl_->glCreateProgram();
        gl_->glAttachShader(result->id, vertex);
        gl_->glAttachShader(result->id, fragment);
        gl_->glLinkProgram(result->id);
        int linked = 0;
        gl_->glGetProgramiv(result->id, GL_LINK_STATUS, &linked);
        if (!linked) {
            char message[2048] = {};
            gl_->glGetProgramInfoLog(result->id, sizeof message - 1, nullptr, message);
            log += message;
            gl_->glDeleteProgram(result->id);
            result->id = 0;
        }
    }
    if (vertex) gl_->glDeleteShader(vertex);
    if (fragment) gl_->glDeleteShader(fragment);
    if (!result->id) {
        // The pass is named by what its source is for.
        const bool isDefringe = source.find("defringe(") != std::string::npos;
        buildLog_ += std::string(isDefringe ? "defringe" : "filter") + ": " + log + "\n";
    }
    Program* raw = result->id ? result.get() : nullptr;
    programs_.emplace(source, std::move(result));
    return raw;
}

GLVideoPipeline::Target* GLVideoPipeline::acquireTarget(int width, int height, int attachments,
                                                        bool precise) {
    for (auto& target : targets_) {
        if (!target->inUse && target->width == width && target->height == height &&
            target->attachments == attachments && target->precise == precise) {
            target->inUse = true;
            target->lastUsedFrame = frameNumber_;
            return target.get();
        }
    }
    auto target = std::make_unique<Target>();
    target->width = width;
    target->height = height;
    target->attachments = attachments;
    target->precise = precise;
    target->inUse = true;
    target->lastUsedFrame = frameNumber_;
    gl_->glGenTextures(attachments, target->textures);
    gl_->glGenFramebuffers(1, &target->framebuffer);
    gl_->glBindFramebuffer(GL_FRAMEBUFFER, target->framebuffer);
    static const unsigned drawBuffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    for (int i = 0; i < attachments; ++i) {
        gl_->glBindTexture(GL_TEXTURE_2D, target->textures[i]);
        // Floats keep the ringing below 0 and above 1 that later steps rely on; half floats are
        // enough but for a defringe, whose thresholds amplify their rounding.
        gl_->glTexImage2D(GL_TEXTURE_2D, 0, precise ? GL_RGBA32F : GL_RGBA16F, width, height, 0, GL_RGBA,
                          precise ? GL_FLOAT : GL_HALF_FLOAT, nullptr);
        gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        gl_->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + static_cast<unsigned>(i),
                                    GL_TEXTURE_2D, target->textures[i], 0);
    }
    gl_->glDrawBuffers(attachments, drawBuffers);
    targets_.push_back(std::move(target));
    return targets_.back().get();
}

void GLVideoPipeline::release(Target* target) {
    if (target) target->inUse = false;
}

GLVideoPipeline::TapTexture GLVideoPipeline::makeTapTexture(const FilterTapTable& table) {
    TapTexture result;
    const int group = tapsPerTexel(table.tables);
    result.tapCount = (table.tapCount + group - 1) / group * group;
    const int width = 1 + result.tapCount / group;
    // Texel 0 holds the first input index, then the weights tap by tap, table by table.
    std::vector<float> texels(static_cast<size_t>(width) * table.outputLength * 4, 0.0f);
    for (int i = 0; i < table.outputLength; ++i) {
        float* row = &texels[static_cast<size_t>(i) * width * 4];
        row[0] = static_cast<float>(table.first[static_cast<size_t>(i)]);
        const size_t count = static_cast<size_t>(table.tapCount) * table.tables;
        std::copy_n(&table.weights[static_cast<size_t>(i) * count], count, row + 4);
    }
    gl_->glGenTextures(1, &result.texture);
    gl_->glBindTexture(GL_TEXTURE_2D, result.texture);
    gl_->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl_->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    gl_->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, width, table.outputLength, 0, GL_RGBA, GL_FLOAT,
                      texels.data());
    gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    return result;
}

void GLVideoPipeline::deleteTapTextures(PreparedPlan& plan) {
    for (auto& stage : plan.stages) {
        for (auto* taps : {&stage.rows, &stage.columns}) {
            if (taps->texture) gl_->glDeleteTextures(1, &taps->texture);
            taps->texture = 0;
        }
    }
}

GLVideoPipeline::PreparedPlan& GLVideoPipeline::prepare(const VideoDrawRequest& request) {
    const int width = std::max(static_cast<int>(request.visibleSourceRect.width), 1);
    const int height = std::max(static_cast<int>(request.visibleSourceRect.height), 1);
    const PixelFormat format = request.pixelBuffer->format();
    if (plan_ && plan_->steps == request.steps && plan_->width == width && plan_->height == height &&
        plan_->linear == request.linearWorkingSpace && plan_->format == format) {
        return *plan_;
    }
    if (plan_) deleteTapTextures(*plan_);
    plan_ = std::make_unique<PreparedPlan>();
    PreparedPlan& prepared = *plan_;
    prepared.steps = request.steps;
    prepared.width = width;
    prepared.height = height;
    prepared.linear = request.linearWorkingSpace;
    prepared.format = format;
    prepared.plan = VideoFilterPlan::make(width, height, request.steps, request.linearWorkingSpace);
    const auto& stages = prepared.plan.stages;
    prepared.precise = std::any_of(stages.begin(), stages.end(), [](const VideoFilterStage& stage) {
        return stage.kind == VideoFilterStage::Kind::defringe;
    });
    for (size_t i = 0; i < stages.size(); ++i) {
        const VideoFilterStage& stage = stages[i];
        ShaderSpec spec;
        spec.input = i > 0                         ? InputKind::texture
                     : format == PixelFormat::nv12 ? InputKind::nv12
                                                   : InputKind::bgra;
        spec.decode = i == 0 && prepared.plan.decodeInput;
        spec.before = kindsOf(stage.before);
        spec.sharpen = stage.sharpen;
        spec.after = kindsOf(stage.after);
        spec.final = i + 1 == stages.size();
        spec.encode = spec.final && request.linearWorkingSpace;
        PreparedPlan::Stage resources;
        if (stage.kind == VideoFilterStage::Kind::defringe) {
            spec.pass = PassKind::defringe;
            spec.broken = options_.brokenKernels.has(VideoKernel::defringe);
            resources.first = program(shaderSource(spec));
        } else if (stage.isPointwise()) {
            spec.pass = PassKind::direct;
            resources.first = program(shaderSource(spec));
        } else {
            const bool sharpen = stage.sharpen != Sharpen::none;
            const FilterTapTable rowsTable =
                tapTable(stage.horizontal, sharpen ? &stage.blurHorizontal : nullptr);
            resources.rows = makeTapTexture(rowsTable);
            resources.columns =
                makeTapTexture(tapTable(stage.vertical, sharpen ? &stage.blurVertical : nullptr));
            ShaderSpec rows = spec;
            rows.pass = PassKind::rows;
            rows.after.clear();
            rows.final = rows.encode = false;
            // Converting in the rows pass pays once per tap: fine for a few taps per source sample,
            // and a pass of its own beyond that.
            resources.convertFirst = spec.input != InputKind::texture &&
                                     static_cast<int64_t>(stage.width) * rowsTable.tapCount > 2LL * width;
            if (resources.convertFirst) {
                ShaderSpec conversion = rows;
                conversion.pass = PassKind::direct;
                resources.convert = program(shaderSource(conversion));
                rows.input = InputKind::texture;
                rows.decode = false;
                rows.before.clear();
            }
            resources.first = program(shaderSource(rows));
            spec.pass = PassKind::columns;
            spec.input = InputKind::texture;
            spec.decode = false;
            spec.before.clear();
            resources.second = program(shaderSource(spec));
        }
        prepared.stages.push_back(resources);
    }
    return prepared;
}

void GLVideoPipeline::upload(const PixelBufferRef& pixelBuffer) {
    // A frame shown again (after a resize) is on the GPU already; holding it keeps its memory ours.
    if (pixelBuffer == uploaded_) return;
    uploaded_ = pixelBuffer;
    const PixelBuffer& buffer = *pixelBuffer;
    const bool nv12 = buffer.format() == PixelFormat::nv12;
    gl_->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (size_t index = 0; index < (nv12 ? 2u : 1u); ++index) {
        const auto& plane = buffer.plane(index);
        const int bytesPerSample = nv12 ? static_cast<int>(index + 1) : 4;
        const int internal = nv12 ? (index == 0 ? GL_R8 : GL_RG8) : GL_RGBA8;
        const unsigned format = nv12 ? (index == 0 ? GL_RED : GL_RG) : GL_BGRA;
        gl_->glBindTexture(GL_TEXTURE_2D, planeTextures_[index]);
        int* known = planeSizes_[index];
        if (known[0] != plane.width || known[1] != plane.height || known[2] != internal) {
            gl_->glTexImage2D(GL_TEXTURE_2D, 0, internal, plane.width, plane.height, 0, format,
                              GL_UNSIGNED_BYTE, nullptr);
            gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            known[0] = plane.width;
            known[1] = plane.height;
            known[2] = internal;
        }
        if (plane.pitch % bytesPerSample == 0) {
            gl_->glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<int>(plane.pitch / bytesPerSample));
            gl_->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, plane.width, plane.height, format, GL_UNSIGNED_BYTE,
                                 plane.data);
        } else {
            gl_->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
            for (int row = 0; row < plane.height; ++row) {
                gl_->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, row, plane.width, 1, format, GL_UNSIGNED_BYTE,
                                     plane.data + row * plane.pitch);
            }
        }
    }
    gl_->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

void GLVideoPipeline::bindInput(Program& program, const Input& input) {
    gl_->glUseProgram(program.id);
    gl_->glActiveTexture(GL_TEXTURE0);
    program.set("source", 0);
    if (input.kind == InputKind::texture) {
        gl_->glBindTexture(GL_TEXTURE_2D, input.target->textures[0]);
        program.set("inSize", input.target->width, input.target->height);
        return;
    }
    const PixelBuffer& buffer = *input.buffer;
    gl_->glBindTexture(GL_TEXTURE_2D, planeTextures_[0]);
    program.set("visibleOrigin", static_cast<int>(input.visible->x), static_cast<int>(input.visible->y));
    program.set("planeSize", buffer.width(), buffer.height());
    if (input.kind != InputKind::nv12) return;
    gl_->glActiveTexture(GL_TEXTURE1);
    gl_->glBindTexture(GL_TEXTURE_2D, planeTextures_[1]);
    gl_->glActiveTexture(GL_TEXTURE0);
    program.set("chromaPlane", 1);
    program.set("chromaSize", buffer.plane(1).width, buffer.plane(1).height);
    const auto conversion = yCbCrConversion(buffer.colorRange, buffer.colorMatrix);
    gl_->glUniform3f(program.location("levels"), static_cast<float>(conversion.yOffset),
                     static_cast<float>(conversion.yScale), static_cast<float>(conversion.chromaScale));
    gl_->glUniform4f(program.location("matrix"), static_cast<float>(conversion.rCr),
                     static_cast<float>(conversion.gCb), static_cast<float>(conversion.gCr),
                     static_cast<float>(conversion.bCb));
}

void GLVideoPipeline::bindOutput(Program& program, const Output& output) {
    if (output.target) {
        gl_->glBindFramebuffer(GL_FRAMEBUFFER, output.target->framebuffer);
        gl_->glViewport(0, 0, output.target->width, output.target->height);
        return;
    }
    gl_->glBindFramebuffer(GL_FRAMEBUFFER, output.framebuffer);
    gl_->glViewport(output.viewport[0], output.viewport[1], output.viewport[2], output.viewport[3]);
    program.set("origin", static_cast<float>(output.viewport[0]), static_cast<float>(output.viewport[1]));
}

bool GLVideoPipeline::runStage(const VideoFilterStage& stage, size_t index, const Input& input,
                               const Output& output) {
    const PreparedPlan::Stage& resources = plan_->stages[index];
    if (!resources.first) return false;
    auto finishOutput = [&](Program& program) {
        if (!output.target) {
            program.set("outSize", stage.width, stage.height);
            program.set("stretch", static_cast<float>(stage.width) / static_cast<float>(output.viewport[2]),
                        static_cast<float>(stage.height) / static_cast<float>(output.viewport[3]));
        }
        program.setColourSteps(stage.after, "after");
        bindOutput(program, output);
        gl_->glDrawArrays(GL_TRIANGLES, 0, 3);
        ++lastPassCount_;
    };
    auto bindTaps = [&](Program& program, const TapTexture& taps, int inputLength) {
        gl_->glActiveTexture(GL_TEXTURE2);
        gl_->glBindTexture(GL_TEXTURE_2D, taps.texture);
        gl_->glActiveTexture(GL_TEXTURE0);
        program.set("taps", 2);
        program.set("tapCount", taps.tapCount);
        program.set("lastIndex", inputLength - 1);
    };

    if (stage.kind == VideoFilterStage::Kind::defringe || stage.isPointwise()) {
        Program& program = *resources.first;
        bindInput(program, input);
        program.setColourSteps(stage.before, "before");
        program.set("amount", static_cast<float>(stage.defringeAmount));
        finishOutput(program);
        return true;
    }
    if (!resources.second || (resources.convertFirst && !resources.convert)) return false;

    Input rowsInput = input;
    Target* converted = nullptr;
    if (resources.convertFirst) {
        converted =
            acquireTarget(stage.horizontal.inputLength, stage.vertical.inputLength, 1, plan_->precise);
        bindInput(*resources.convert, input);
        resources.convert->setColourSteps(stage.before, "before");
        gl_->glBindFramebuffer(GL_FRAMEBUFFER, converted->framebuffer);
        gl_->glViewport(0, 0, converted->width, converted->height);
        gl_->glDrawArrays(GL_TRIANGLES, 0, 3);
        ++lastPassCount_;
        rowsInput = Input{InputKind::texture, converted, nullptr, nullptr};
    }
    Program& rows = *resources.first;
    Target* rowsTarget = acquireTarget(stage.width, stage.vertical.inputLength,
                                       stage.sharpen == Sharpen::rgb ? 2 : 1, plan_->precise);
    bindInput(rows, rowsInput);
    rows.setColourSteps(stage.before, "before");
    bindTaps(rows, resources.rows, stage.horizontal.inputLength);
    gl_->glBindFramebuffer(GL_FRAMEBUFFER, rowsTarget->framebuffer);
    gl_->glViewport(0, 0, rowsTarget->width, rowsTarget->height);
    gl_->glDrawArrays(GL_TRIANGLES, 0, 3);
    ++lastPassCount_;
    release(converted);

    Program& columns = *resources.second;
    gl_->glUseProgram(columns.id);
    gl_->glActiveTexture(GL_TEXTURE1);
    gl_->glBindTexture(GL_TEXTURE_2D, rowsTarget->textures[rowsTarget->attachments - 1]);
    gl_->glActiveTexture(GL_TEXTURE0);
    gl_->glBindTexture(GL_TEXTURE_2D, rowsTarget->textures[0]);
    columns.set("source", 0);
    columns.set("blurredRows", 1);
    columns.set("sharpenIntensity", static_cast<float>(stage.sharpenIntensity));
    bindTaps(columns, resources.columns, stage.vertical.inputLength);
    finishOutput(columns);
    release(rowsTarget);
    return true;
}

void GLVideoPipeline::clear(unsigned framebuffer, int width, int height) {
    gl_->glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    gl_->glViewport(0, 0, width, height);
    gl_->glClearColor(0, 0, 0, 1);
    gl_->glClear(GL_COLOR_BUFFER_BIT);
}

void GLVideoPipeline::draw(const VideoDrawRequest& request, unsigned framebuffer, int width, int height) {
    lastPassCount_ = 0;
    if (!usable_ || width <= 0 || height <= 0) return;
    ++frameNumber_;
    gl_->glDisable(GL_BLEND);
    gl_->glDisable(GL_DEPTH_TEST);
    gl_->glDisable(GL_SCISSOR_TEST);
    clear(framebuffer, width, height);
    const PixelBufferRef& buffer = request.pixelBuffer;
    if (buffer && buffer->width() > 0 && buffer->height() > 0 && request.drawableWidth > 0 &&
        request.drawableHeight > 0) {
        gl_->glBindVertexArray(vertexArray_);
        PreparedPlan& prepared = prepare(request);
        upload(buffer);
        Input input;
        input.kind = buffer->format() == PixelFormat::nv12 ? InputKind::nv12 : InputKind::bgra;
        input.buffer = buffer.get();
        input.visible = &request.visibleSourceRect;
        const auto& stages = prepared.plan.stages;
        Target* previous = nullptr;
        for (size_t i = 0; i < stages.size(); ++i) {
            const VideoFilterStage& stage = stages[i];
            Output output;
            if (i + 1 < stages.size()) {
                output.target = acquireTarget(stage.width, stage.height, 1, prepared.precise);
            } else {
                // The picture at the destination's origin, scaled with the framebuffer when it is not the
                // drawable.
                const double sx = static_cast<double>(width) / request.drawableWidth;
                const double sy = static_cast<double>(height) / request.drawableHeight;
                output.framebuffer = framebuffer;
                output.viewport[0] =
                    static_cast<int>(std::lround(std::floor(request.destinationRect.x) * sx));
                output.viewport[1] =
                    static_cast<int>(std::lround(std::floor(request.destinationRect.y) * sy));
                output.viewport[2] = std::max(static_cast<int>(std::lround(stage.width * sx)), 1);
                output.viewport[3] = std::max(static_cast<int>(std::lround(stage.height * sy)), 1);
            }
            const bool ran = runStage(stage, i, input, output);
            release(previous);
            previous = output.target;
            if (!ran) {
                clear(framebuffer, width, height);
                break;
            }
            input = Input{InputKind::texture, output.target, nullptr, nullptr};
        }
        release(previous);
        gl_->glBindVertexArray(0);
    }
    gl_->glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    // Intermediate targets that this frame did not use are given back.
    std::erase_if(targets_, [&](const std::unique_ptr<Target>& target) {
        if (target->inUse || target->lastUsedFrame == frameNumber_) return false;
        gl_->glDeleteFramebuffers(1, &target->framebuffer);
        gl_->glDeleteTextures(target->attachments, target->textures);
        return true;
    });
}

void GLVideoPipeline::drawBlack(unsigned framebuffer, int width, int height) {
    lastPassCount_ = 0;
    if (!gl_ || width <= 0 || height <= 0) return;
    gl_->glDisable(GL_SCISSOR_TEST);
    clear(framebuffer, width, height);
}

void GLVideoPipeline::finish() {
    if (gl_) gl_->glFinish();
}

}  // namespace kavro::platform
