#include "platform/linux/qt/GLVideoPipeline.h"

#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "platform/VideoFilterMath.h"

#ifndef GL_BGRA
#define GL_BGRA 0x80E1
#endif

namespace kavro::platform {

namespace {

enum ProgramID {
    inputProgram,
    lanczosProgram,
    bicubicProgram,
    nearestProgram,
    area2Program,
    area4Program,
    pixelCenterProgram,
    affineProgram,
    pointProgram,
    gaussianProgram,
    unsharpProgram,
    defringeProgram,
    composeProgram,
    programCount
};

const char* vertexSource = R"(#version 330 core
void main() {
    vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
    gl_Position = vec4(p, 0.0, 1.0);
}
)";

// Every fragment shader starts with this: texel access with clamped edges and
// bilinear sampling at continuous coordinates (pixel k spans [k, k + 1)).
const char* commonSource = R"(#version 330 core
out vec4 fragColor;
uniform sampler2D source;
uniform ivec2 inSize;
uniform ivec2 outSize;

vec3 texel(sampler2D image, ivec2 p, ivec2 size) {
    return texelFetch(image, clamp(p, ivec2(0), size - 1), 0).rgb;
}

// Bilinear between the texels around u, in texel-index coordinates (texel k at k).
vec4 bilinearTexel(sampler2D image, vec2 u, ivec2 size) {
    ivec2 i0 = ivec2(floor(u));
    vec2 t = u - vec2(i0);
    vec4 p00 = texelFetch(image, clamp(i0, ivec2(0), size - 1), 0);
    vec4 p10 = texelFetch(image, clamp(i0 + ivec2(1, 0), ivec2(0), size - 1), 0);
    vec4 p01 = texelFetch(image, clamp(i0 + ivec2(0, 1), ivec2(0), size - 1), 0);
    vec4 p11 = texelFetch(image, clamp(i0 + ivec2(1, 1), ivec2(0), size - 1), 0);
    vec4 bottom = p00 + (p10 - p00) * t.x;
    vec4 top = p01 + (p11 - p01) * t.x;
    return bottom + (top - bottom) * t.y;
}

vec3 bilinearAt(vec2 position) { return bilinearTexel(source, position - 0.5, inSize).rgb; }

vec2 footprint() { return vec2(inSize) / vec2(outSize); }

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
)";

// The visible part of the source planes (rows stored top-down) as RGB.
const char* inputSource = R"(
uniform sampler2D chromaPlane;
uniform int isNV12;
uniform ivec2 chromaSize;
uniform ivec2 visibleOrigin;
uniform vec3 levels;   // luma offset, luma scale, chroma scale
uniform vec4 matrix;   // R from Cr, G from Cb, G from Cr, B from Cb
uniform int linearize;

void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    int column = clamp(visibleOrigin.x + p.x, 0, inSize.x - 1);
    int row = clamp(inSize.y - 1 - (visibleOrigin.y + p.y), 0, inSize.y - 1);
    vec3 rgb;
    if (isNV12 == 0) {
        rgb = texelFetch(source, ivec2(column, row), 0).rgb;
    } else {
        float y = (texelFetch(source, ivec2(column, row), 0).r - levels.x) * levels.y;
        // Chroma samples sit at the centre of each 2 × 2 block of luma samples.
        vec2 u = (vec2(column, row) + 0.5) / 2.0 - 0.5;
        vec2 c = (bilinearTexel(chromaPlane, u, chromaSize).rg - 128.0 / 255.0) * levels.z;
        rgb = vec3(y + matrix.x * c.y, y + matrix.y * c.x + matrix.z * c.y, y + matrix.w * c.x);
    }
    rgb = clamp(rgb, 0.0, 1.0);
    if (linearize != 0) rgb = srgbDecodeRGB(rgb);
    fragColor = vec4(rgb, 1.0);
}
)";

// One axis of a separable filter: a resample whose kernel is widened by the
// reduction factor, or (GAUSSIAN) a blur of deviation sigma cut at radius.
const char* separableSource = R"(
uniform int axis;
uniform float B;
uniform float C;
uniform float sigma;
uniform int radius;
const float PI = 3.14159265358979;

float weight(float x) {
#if defined(GAUSSIAN)
    return abs(x) > float(radius) ? 0.0 : exp(-(x * x) / (2.0 * sigma * sigma));
#elif defined(CUBIC)
    x = abs(x);
    if (x < 1.0) return ((12.0 - 9.0 * B - 6.0 * C) * x * x * x + (-18.0 + 12.0 * B + 6.0 * C) * x * x + (6.0 - 2.0 * B)) / 6.0;
    if (x < 2.0) return ((-B - 6.0 * C) * x * x * x + (6.0 * B + 30.0 * C) * x * x + (-12.0 * B - 48.0 * C) * x + (8.0 * B + 24.0 * C)) / 6.0;
    return 0.0;
#else
    if (x == 0.0) return 1.0;
    if (abs(x) >= 3.0) return 0.0;
    float px = PI * x;
    return 3.0 * sin(px) * sin(px / 3.0) / (px * px);
#endif
}

void main() {
#if defined(GAUSSIAN)
    float kernelRadius = float(radius);
#elif defined(CUBIC)
    const float kernelRadius = 2.0;
#else
    const float kernelRadius = 3.0;
#endif
    ivec2 p = ivec2(gl_FragCoord.xy);
    int i = axis == 0 ? p.x : p.y;
    int inLength = axis == 0 ? inSize.x : inSize.y;
    int outLength = axis == 0 ? outSize.x : outSize.y;
    float ratio = float(inLength) / float(outLength);
    float support = max(1.0, ratio);
    float radius = kernelRadius * support;
    float centre = (float(i) + 0.5) * ratio;
    int first = int(floor(centre - radius));
    int last = int(ceil(centre + radius));
    vec3 sum = vec3(0.0);
    float total = 0.0;
    for (int j = first; j <= last; ++j) {
        float w = weight((float(j) + 0.5 - centre) / support);
        ivec2 q = axis == 0 ? ivec2(j, p.y) : ivec2(p.x, j);
        sum += w * texel(source, q, inSize);
        total += w;
    }
    fragColor = vec4(sum / total, 1.0);
}
)";

const char* nearestSource = R"(
void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    // The source pixel under the output pixel's centre, in whole numbers.
    ivec2 s = ((2 * p + 1) * inSize) / (2 * outSize);
    fragColor = vec4(texel(source, s, inSize), 1.0);
}
)";

const char* areaSource = R"(
void main() {
    vec2 f = footprint();
    vec2 centre = (gl_FragCoord.xy) * f;
    vec3 sum = vec3(0.0);
    for (int j = 0; j < TAPS; ++j) {
        for (int i = 0; i < TAPS; ++i) {
            vec2 offset = (vec2(float(i), float(j)) + 0.5) / float(TAPS) - 0.5;
            sum += bilinearAt(centre + offset * f);
        }
    }
    fragColor = vec4(sum / float(TAPS * TAPS), 1.0);
}
)";

const char* pixelCenterSource = R"(
void main() {
    vec2 sourcePixel = gl_FragCoord.xy * footprint() - 0.5;
    fragColor = vec4(bilinearAt(sourcePixel + 0.5), 1.0);
}
)";

const char* affineSource = R"(
void main() {
    fragColor = vec4(bilinearAt(gl_FragCoord.xy * footprint()), 1.0);
}
)";

const char* pointSource = R"(
uniform int operation;
uniform float a;
uniform float b;
uniform vec4 curve[4];

float toneCurve(float x) {
    x = clamp(x, 0.0, 1.0);
    int index = min(int(x / 0.25), 3);
    float t = x - 0.25 * float(index);
    vec4 s = curve[index];
    return s.x + t * (s.y + t * (s.z + t * s.w));
}

void main() {
    vec3 c = texelFetch(source, ivec2(gl_FragCoord.xy), 0).rgb;
    if (operation == 0) c = srgbEncodeRGB(c);
    else if (operation == 1) c = srgbDecodeRGB(c);
    else if (operation == 2) { float y = luma(c); c = y + (c - y) * a; }
    else if (operation == 3) c = (c - 0.5) * a + 0.5;
    else if (operation == 4) c = c * a + b;
    else c = vec3(toneCurve(c.r), toneCurve(c.g), toneCurve(c.b));
    fragColor = vec4(c, 1.0);
}
)";

const char* unsharpSource = R"(
uniform sampler2D blurred;
uniform float intensity;
uniform int lumaOnly;

void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    vec3 c = texelFetch(source, p, 0).rgb;
    vec3 b = texelFetch(blurred, p, 0).rgb;
    if (lumaOnly != 0) c += intensity * (luma(c) - luma(b));
    else c += intensity * (c - b);
    fragColor = vec4(c, 1.0);
}
)";

const char* defringeSource = R"(
uniform float amount;

void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    vec3 centre = texel(source, p, inSize);
    float y = luma(centre);
    float edge = max(max(abs(y - luma(texel(source, p + ivec2(-1, 0), inSize))),
                         abs(y - luma(texel(source, p + ivec2(1, 0), inSize)))),
                     max(abs(y - luma(texel(source, p + ivec2(0, -1), inSize))),
                         abs(y - luma(texel(source, p + ivec2(0, 1), inSize)))));
    float chroma = max(max(centre.r, centre.g), centre.b) - min(min(centre.r, centre.g), centre.b);
    float mask = smoothstep(0.018, 0.16, edge) * smoothstep(0.025, 0.24, chroma);
    float t = clamp(mask * amount, 0.0, 1.0);
    fragColor = vec4(centre + (vec3(y) - centre) * t, 1.0);
}
)";

const char* composeSource = R"(
uniform ivec2 origin;
uniform int encode;

void main() {
    vec3 c = clamp(texelFetch(source, ivec2(gl_FragCoord.xy) - origin, 0).rgb, 0.0, 1.0);
    if (encode != 0) c = srgbEncodeRGB(c);
    fragColor = vec4(c, 1.0);
}
)";

struct ProgramSpec {
    const char* name;
    const char* body;
    const char* defines;
    std::optional<VideoKernel> kernel;  // optional programs; the others are required
};

ProgramSpec specOf(int id) {
    switch (id) {
        case inputProgram:
            return {"input", inputSource, "", std::nullopt};
        case lanczosProgram:
            return {"lanczos", separableSource, "", std::nullopt};
        case bicubicProgram:
            return {"bicubic", separableSource, "#define CUBIC\n", VideoKernel::bicubic};
        case nearestProgram:
            return {"nearest", nearestSource, "", VideoKernel::nearestNeighbor};
        case area2Program:
            return {"area2", areaSource, "#define TAPS 2\n", VideoKernel::area2};
        case area4Program:
            return {"area4", areaSource, "#define TAPS 4\n", VideoKernel::area4};
        case pixelCenterProgram:
            return {"pixel-center", pixelCenterSource, "", VideoKernel::pixelCenterLinear};
        case affineProgram:
            return {"affine", affineSource, "", std::nullopt};
        case pointProgram:
            return {"point", pointSource, "", std::nullopt};
        case gaussianProgram:
            return {"gaussian", separableSource, "#define GAUSSIAN\n", std::nullopt};
        case unsharpProgram:
            return {"unsharp", unsharpSource, "", std::nullopt};
        case defringeProgram:
            return {"defringe", defringeSource, "", VideoKernel::defringe};
        default:
            return {"compose", composeSource, "", std::nullopt};
    }
}

}  // namespace

struct GLVideoPipeline::Program {
    unsigned id = 0;
    QOpenGLExtraFunctions* gl = nullptr;

    int location(const char* name) const { return gl->glGetUniformLocation(id, name); }
    void set(const char* name, int value) const { gl->glUniform1i(location(name), value); }
    void set(const char* name, float value) const { gl->glUniform1f(location(name), value); }
    void set(const char* name, int x, int y) const { gl->glUniform2i(location(name), x, y); }
};

struct GLVideoPipeline::Target {
    unsigned texture = 0;
    unsigned framebuffer = 0;
    int width = 0;
    int height = 0;
    bool floatingPoint = true;
    bool inUse = false;
    uint64_t lastUsedFrame = 0;
};

GLVideoPipeline::GLVideoPipeline(Options options) : options_(options) {}

GLVideoPipeline::~GLVideoPipeline() {
    if (!gl_) return;
    for (auto& target : targets_) {
        gl_->glDeleteFramebuffers(1, &target->framebuffer);
        gl_->glDeleteTextures(1, &target->texture);
    }
    for (auto& program : programs_) {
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

    auto compile = [&](unsigned type, const std::string& text, std::string& log) -> unsigned {
        unsigned shader = gl_->glCreateShader(type);
        const char* source = text.c_str();
        gl_->glShaderSource(shader, 1, &source, nullptr);
        gl_->glCompileShader(shader);
        int ok = 0;
        gl_->glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
        if (!ok) {
            char message[2048] = {};
            gl_->glGetShaderInfoLog(shader, sizeof message - 1, nullptr, message);
            log += message;
            gl_->glDeleteShader(shader);
            return 0;
        }
        return shader;
    };

    usable_ = true;
    kernels_ = VideoKernelSet();
    programs_.clear();
    for (int id = 0; id < programCount; ++id) {
        const ProgramSpec spec = specOf(id);
        std::string fragmentText = std::string(commonSource) + spec.defines + spec.body;
        if (spec.kernel && options_.brokenKernels.has(*spec.kernel))
            fragmentText += "\nthis does not compile\n";
        std::string log;
        unsigned vertex = compile(GL_VERTEX_SHADER, vertexSource, log);
        // The version line must come first, so the defines go after the common part.
        unsigned fragment = compile(GL_FRAGMENT_SHADER, fragmentText, log);
        auto program = std::make_unique<Program>();
        program->gl = gl_;
        if (vertex && fragment) {
            program->id = gl_->glCreateProgram();
            gl_->glAttachShader(program->id, vertex);
            gl_->glAttachShader(program->id, fragment);
            gl_->glLinkProgram(program->id);
            int linked = 0;
            gl_->glGetProgramiv(program->id, GL_LINK_STATUS, &linked);
            if (!linked) {
                char message[2048] = {};
                gl_->glGetProgramInfoLog(program->id, sizeof message - 1, nullptr, message);
                log += message;
                gl_->glDeleteProgram(program->id);
                program->id = 0;
            }
        }
        if (vertex) gl_->glDeleteShader(vertex);
        if (fragment) gl_->glDeleteShader(fragment);
        if (program->id) {
            if (spec.kernel) kernels_.insert(*spec.kernel);
        } else {
            buildLog_ += std::string(spec.name) + ": " + log + "\n";
            if (!spec.kernel) usable_ = false;
        }
        programs_.push_back(std::move(program));
    }
    return usable_;
}

GLVideoPipeline::Target* GLVideoPipeline::acquireTarget(int width, int height, bool floatingPoint) {
    for (auto& target : targets_) {
        if (!target->inUse && target->width == width && target->height == height &&
            target->floatingPoint == floatingPoint) {
            target->inUse = true;
            target->lastUsedFrame = frameNumber_;
            return target.get();
        }
    }
    auto target = std::make_unique<Target>();
    target->width = width;
    target->height = height;
    target->floatingPoint = floatingPoint;
    target->inUse = true;
    target->lastUsedFrame = frameNumber_;
    gl_->glGenTextures(1, &target->texture);
    gl_->glBindTexture(GL_TEXTURE_2D, target->texture);
    gl_->glTexImage2D(GL_TEXTURE_2D, 0, floatingPoint ? GL_RGBA32F : GL_RGBA8, width, height, 0, GL_RGBA,
                      floatingPoint ? GL_FLOAT : GL_UNSIGNED_BYTE, nullptr);
    gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl_->glGenFramebuffers(1, &target->framebuffer);
    gl_->glBindFramebuffer(GL_FRAMEBUFFER, target->framebuffer);
    gl_->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target->texture, 0);
    targets_.push_back(std::move(target));
    return targets_.back().get();
}

void GLVideoPipeline::release(Target* target) {
    if (target && target != composed_) target->inUse = false;
}

void GLVideoPipeline::runPass(Target* output) {
    gl_->glBindFramebuffer(GL_FRAMEBUFFER, output->framebuffer);
    gl_->glViewport(0, 0, output->width, output->height);
    gl_->glDrawArrays(GL_TRIANGLES, 0, 3);
}

GLVideoPipeline::Target* GLVideoPipeline::uploadAndConvert(const VideoDrawRequest& request) {
    const PixelBuffer& buffer = *request.pixelBuffer;
    const bool nv12 = buffer.format() == PixelFormat::nv12;
    // Made first: creating a target binds its texture, which must not displace the planes.
    const auto& visible = request.visibleSourceRect;
    Target* output = acquireTarget(std::max(static_cast<int>(visible.width), 1),
                                   std::max(static_cast<int>(visible.height), 1), true);
    gl_->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (size_t index = 0; index < (nv12 ? 2u : 1u); ++index) {
        const auto& plane = buffer.plane(index);
        const int bytesPerSample = nv12 ? static_cast<int>(index + 1) : 4;
        const int internal = nv12 ? (index == 0 ? GL_R8 : GL_RG8) : GL_RGBA8;
        const unsigned format = nv12 ? (index == 0 ? GL_RED : GL_RG) : GL_BGRA;
        gl_->glActiveTexture(GL_TEXTURE0 + static_cast<unsigned>(index));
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

    Program& program = *programs_[inputProgram];
    gl_->glUseProgram(program.id);
    program.set("source", 0);
    program.set("chromaPlane", 1);
    program.set("isNV12", nv12 ? 1 : 0);
    program.set("inSize", buffer.width(), buffer.height());
    if (nv12) program.set("chromaSize", buffer.plane(1).width, buffer.plane(1).height);
    program.set("visibleOrigin", static_cast<int>(visible.x), static_cast<int>(visible.y));
    const auto conversion = yCbCrConversion(buffer.colorRange, buffer.colorMatrix);
    gl_->glUniform3f(program.location("levels"), static_cast<float>(conversion.yOffset),
                     static_cast<float>(conversion.yScale), static_cast<float>(conversion.chromaScale));
    gl_->glUniform4f(program.location("matrix"), static_cast<float>(conversion.rCr),
                     static_cast<float>(conversion.gCb), static_cast<float>(conversion.gCr),
                     static_cast<float>(conversion.bCb));
    program.set("linearize", request.linearWorkingSpace ? 1 : 0);
    runPass(output);
    gl_->glActiveTexture(GL_TEXTURE0);
    return output;
}

GLVideoPipeline::Target* GLVideoPipeline::pass(Program& program, Target* input, int width, int height,
                                               const std::function<void(Program&)>& setUniforms,
                                               bool keepInput) {
    Target* output = acquireTarget(width, height, true);
    gl_->glUseProgram(program.id);
    gl_->glBindTexture(GL_TEXTURE_2D, input->texture);
    program.set("source", 0);
    program.set("inSize", input->width, input->height);
    program.set("outSize", width, height);
    if (setUniforms) setUniforms(program);
    runPass(output);
    if (!keepInput) release(input);
    return output;
}

GLVideoPipeline::Target* GLVideoPipeline::separablePass(Program& program, Target* input, int width,
                                                        int height, int axis, const VideoFilterStep& step,
                                                        bool keepInput) {
    return pass(
        program, input, width, height,
        [&](Program& p) {
            p.set("axis", axis);
            p.set("B", static_cast<float>(step.a));
            p.set("C", static_cast<float>(step.b));
        },
        keepInput);
}

GLVideoPipeline::Target* GLVideoPipeline::blur(Target* input, double sigma) {
    Program& program = *programs_[gaussianProgram];
    gl_->glUseProgram(program.id);
    program.set("sigma", static_cast<float>(sigma));
    program.set("radius", gaussianTapRadius(sigma));
    // The input stays: the unsharp pass reads it after the blur.
    Target* rows = separablePass(program, input, input->width, input->height, 0, {}, true);
    return separablePass(program, rows, input->width, input->height, 1, {});
}

GLVideoPipeline::Target* GLVideoPipeline::runStep(Target* input, const VideoFilterStep& step) {
    using Kind = VideoFilterStep::Kind;
    auto simplePass = [&](int id, int width, int height, const std::function<void(Program&)>& setUniforms) {
        return pass(*programs_[id], input, width, height, setUniforms);
    };
    const std::function<void(Program&)> none;
    switch (step.kind) {
        case Kind::lanczos:
        case Kind::bicubic: {
            Program& program = *programs_[step.kind == Kind::lanczos ? lanczosProgram : bicubicProgram];
            Target* rows = separablePass(program, input, step.width, input->height, 0, step);
            return separablePass(program, rows, step.width, step.height, 1, step);
        }
        case Kind::nearestNeighbor:
            return simplePass(nearestProgram, step.width, step.height, none);
        case Kind::area2:
            return simplePass(area2Program, step.width, step.height, none);
        case Kind::area4:
            return simplePass(area4Program, step.width, step.height, none);
        case Kind::pixelCenterLinear:
            return simplePass(pixelCenterProgram, step.width, step.height, none);
        case Kind::affineSmooth:
            return simplePass(affineProgram, step.width, step.height, none);
        case Kind::defringe:
            return simplePass(defringeProgram, input->width, input->height,
                              [&](Program& p) { p.set("amount", static_cast<float>(step.a)); });
        case Kind::unsharpMask:
        case Kind::sharpenLuminance: {
            const bool lumaOnly = step.kind == Kind::sharpenLuminance;
            Target* blurred = blur(input, lumaOnly ? VideoFilterStep::lumaSharpenRadius : step.a);
            Program& program = *programs_[unsharpProgram];
            Target* output = acquireTarget(input->width, input->height, true);
            gl_->glUseProgram(program.id);
            gl_->glActiveTexture(GL_TEXTURE1);
            gl_->glBindTexture(GL_TEXTURE_2D, blurred->texture);
            gl_->glActiveTexture(GL_TEXTURE0);
            gl_->glBindTexture(GL_TEXTURE_2D, input->texture);
            program.set("source", 0);
            program.set("blurred", 1);
            program.set("intensity", static_cast<float>(lumaOnly ? step.a : step.b));
            program.set("lumaOnly", lumaOnly ? 1 : 0);
            runPass(output);
            release(blurred);
            release(input);
            return output;
        }
        default: {
            int operation = 0;
            switch (step.kind) {
                case Kind::linearToSRGB:
                    operation = 0;
                    break;
                case Kind::sRGBToLinear:
                    operation = 1;
                    break;
                case Kind::saturation:
                    operation = 2;
                    break;
                case Kind::contrast:
                    operation = 3;
                    break;
                case Kind::gainBias:
                    operation = 4;
                    break;
                default:
                    operation = 5;
                    break;
            }
            return simplePass(pointProgram, input->width, input->height, [&](Program& p) {
                p.set("operation", operation);
                p.set("a", static_cast<float>(step.a));
                p.set("b", static_cast<float>(step.b));
                if (step.kind == Kind::toneCurve) {
                    const auto segments = toneCurveSegments(step.curve);
                    float values[16];
                    for (int s = 0; s < 4; ++s) {
                        for (int k = 0; k < 4; ++k) values[s * 4 + k] = static_cast<float>(segments[s][k]);
                    }
                    gl_->glUniform4fv(p.location("curve"), 4, values);
                }
            });
        }
    }
}

void GLVideoPipeline::compose(Target* picture, int left, int bottom, int width, int height, bool encode) {
    if (composed_ && (composed_->width != width || composed_->height != height)) {
        composed_->inUse = false;
        composed_ = nullptr;
    }
    if (!composed_) composed_ = acquireTarget(width, height, false);
    gl_->glBindFramebuffer(GL_FRAMEBUFFER, composed_->framebuffer);
    gl_->glViewport(0, 0, width, height);
    gl_->glClearColor(0, 0, 0, 1);
    gl_->glClear(GL_COLOR_BUFFER_BIT);
    if (!picture) return;
    Program& program = *programs_[composeProgram];
    gl_->glUseProgram(program.id);
    gl_->glBindTexture(GL_TEXTURE_2D, picture->texture);
    program.set("source", 0);
    program.set("origin", left, bottom);
    program.set("encode", encode ? 1 : 0);
    // The viewport limits the pass to where the picture lies; the shader reads it from its origin.
    gl_->glViewport(left, bottom, picture->width, picture->height);
    gl_->glDrawArrays(GL_TRIANGLES, 0, 3);
}

void GLVideoPipeline::draw(const VideoDrawRequest& request) {
    if (!usable_ || request.drawableWidth <= 0 || request.drawableHeight <= 0) return;
    ++frameNumber_;
    gl_->glDisable(GL_BLEND);
    gl_->glDisable(GL_DEPTH_TEST);
    gl_->glDisable(GL_SCISSOR_TEST);
    gl_->glBindVertexArray(vertexArray_);
    Target* picture = nullptr;
    if (request.pixelBuffer && request.pixelBuffer->width() > 0 && request.pixelBuffer->height() > 0) {
        picture = uploadAndConvert(request);
        for (const auto& step : request.steps) picture = runStep(picture, step);
    }
    compose(picture, static_cast<int>(std::floor(request.destinationRect.x)),
            static_cast<int>(std::floor(request.destinationRect.y)), request.drawableWidth,
            request.drawableHeight, request.linearWorkingSpace);
    release(picture);
    gl_->glBindVertexArray(0);
    // Intermediate textures that this frame did not use are given back.
    std::erase_if(targets_, [&](const std::unique_ptr<Target>& target) {
        if (target->inUse || target->lastUsedFrame == frameNumber_) return false;
        gl_->glDeleteFramebuffers(1, &target->framebuffer);
        gl_->glDeleteTextures(1, &target->texture);
        return true;
    });
}

void GLVideoPipeline::drawBlack(int width, int height) {
    if (!usable_) return;
    compose(nullptr, 0, 0, std::max(width, 1), std::max(height, 1), false);
}

void GLVideoPipeline::present(unsigned framebuffer, int width, int height) {
    if (!gl_) return;
    gl_->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer);
    gl_->glViewport(0, 0, width, height);
    gl_->glDisable(GL_SCISSOR_TEST);
    gl_->glClearColor(0, 0, 0, 1);
    gl_->glClear(GL_COLOR_BUFFER_BIT);
    if (!composed_) return;
    gl_->glBindFramebuffer(GL_READ_FRAMEBUFFER, composed_->framebuffer);
    const bool same = composed_->width == width && composed_->height == height;
    gl_->glBlitFramebuffer(0, 0, composed_->width, composed_->height, 0, 0, width, height,
                           GL_COLOR_BUFFER_BIT, same ? GL_NEAREST : GL_LINEAR);
    gl_->glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
}

void GLVideoPipeline::finish() {
    if (gl_) gl_->glFinish();
}

}  // namespace kavro::platform
