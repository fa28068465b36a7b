// A driver, not a test: the file server in one network namespace, and in the
// other first our HTTP client and then curl pulling the same files from the
// same server in the same run: one large file and a tree of many small ones.
// Reports MB/s, files/s and our figure over curl's. Needs root (it creates
// network namespaces) and curl.
//   kavro_file_transfer_driver [large MiB=1024] [small files=10000] [small KiB=4] [rounds=2]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/ProcessRunner.h"
#include "support/TemporaryDirectory.h"
#include "support/net/NetworkNamespace.h"
#include "transfer/files/FileHTTPClient.h"
#include "transfer/files/FileHTTPServerService.h"

using namespace kavro;
namespace fs = std::filesystem;

namespace {

using Pair = test::NetworkNamespacePair;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void writeNoise(const std::string& path, uint64_t bytes, uint64_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(seed);
    std::vector<uint64_t> block(1 << 17);
    for (uint64_t written = 0; written < bytes;) {
        for (auto& word : block) word = random();
        const uint64_t n = std::min<uint64_t>(bytes - written, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
}

struct Figure {
    double seconds = 0;
    bool ok = false;
};

// Our client, on a thread inside the peer namespace.
Figure pullWithKavro(Pair& link, const std::string& manifestURL, uint16_t port, const std::string& target) {
    Figure figure;
    link.startInPeer([&] {
            FileHTTPClient client;
            auto token = std::make_shared<FileTransferCancellationToken>();
            const HTTPEndpoint server{Pair::localAddress, port};
            const auto start = std::chrono::steady_clock::now();
            try {
                const auto manifest = client.fetchManifest(manifestURL, Pair::peerAddress, *token, server);
                FileHTTPClient::DownloadContext context;
                context.localIPAddress = Pair::peerAddress;
                context.targetDirectory = target;
                context.conflictPolicy = FileConflictPolicy::rename;
                context.cancellation = token;
                context.server = server;
                client.download(manifest, manifestURL, context, [](auto&&...) { return true; });
                figure.ok = true;
            } catch (const std::exception& error) {
                std::fprintf(stderr, "kavro client failed: %s\n", error.what());
            }
            figure.seconds = secondsSince(start);
        })
        .join();
    return figure;
}

// curl, one process for all files of the manifest, each file on its own connection as the server closes them.
Figure pullWithCurl(Pair& link, uint64_t id, const FileManifestDocument& manifest, const std::string& base,
                    const std::string& target, const std::string& configPath) {
    {
        std::ofstream config(configPath);
        config << "url = \"" << base << "/manifest?transfer=" << id << "\"\noutput = \"" << target
               << "/manifest.json\"\n";
        for (const auto& item : manifest.items) {
            if (item.isFolder()) continue;
            config << "url = \"" << base << *item.url << "\"\noutput = \"" << target << "/" << item.path
                   << "\"\n";
        }
    }
    ProcessOptions options;
    options.timeoutSeconds = 600;
    const auto start = std::chrono::steady_clock::now();
    const auto result =
        runProcess(link.peerCommand({"curl", "-s", "-f", "--create-dirs", "-K", configPath}), options);
    Figure figure{secondsSince(start), result.succeeded()};
    if (!figure.ok) std::fprintf(stderr, "curl failed: %s\n", result.standardError.c_str());
    return figure;
}

bool sameFile(const std::string& a, const std::string& b) {
    return runProcess({"cmp", "-s", a, b}, {120}).succeeded();
}

size_t countFiles(const std::string& root) {
    size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) count += entry.is_regular_file();
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t largeMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const size_t smallCount = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
    const uint64_t smallKiB = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 4;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 2;

    std::string reason;
    auto link = Pair::create(reason);
    if (!link) {
        std::fprintf(stderr, "no namespace link: %s\n", reason.c_str());
        return 1;
    }
    if (!link->enterLocal()) return 1;

    test::TemporaryDirectory sources;
    test::TemporaryDirectory work;
    const std::string large = sources.file("large.bin");
    writeNoise(large, largeMiB << 20, 1);
    const std::string tree = sources.file("tree");
    for (size_t i = 0; i < smallCount; ++i) {
        const std::string folder = tree + "/d" + std::to_string(i / 100);
        fs::create_directories(folder);
        writeNoise(folder + "/f" + std::to_string(i) + ".bin", smallKiB << 10, 100 + i);
    }

    auto server = FileHTTPServerService::create();
    server->start(Pair::localAddress, Pair::peerAddress);
    const auto largeManifest = buildTransferManifest({large});
    const auto treeManifest = buildTransferManifest({tree});
    server->installManifest(largeManifest, 1);
    server->installManifest(treeManifest, 2);
    const uint16_t port = server->port();
    const std::string base = "http://" + std::string(Pair::localAddress) + ":" + std::to_string(port);
    const auto served = [&](uint64_t id) {
        return FileManifestDocument::decode(server->hostedManifest(id)->data);
    };

    std::printf("file transfer over a veth link between two namespaces, %d round(s) each\n", rounds);
    std::printf("%-28s %10s %10s %10s %8s\n", "case", "seconds", "MB/s", "files/s", "ok");
    struct Case {
        std::string name;
        uint64_t id;
        uint64_t bytes;
        size_t files;
    };
    const std::vector<Case> cases = {
        {"1 large file", 1, largeMiB << 20, 1},
        {"tree of small files", 2, static_cast<uint64_t>(smallCount) * (smallKiB << 10), smallCount},
    };
    for (const auto& c : cases) {
        double bestKavro = 1e9, bestCurl = 1e9;
        for (int round = 0; round < rounds; ++round) {
            const std::string kavroTarget =
                work.file("kavro-" + std::to_string(c.id) + "-" + std::to_string(round));
            const std::string curlTarget =
                work.file("curl-" + std::to_string(c.id) + "-" + std::to_string(round));
            const Figure kavro =
                pullWithKavro(*link, base + "/manifest?transfer=" + std::to_string(c.id), port, kavroTarget);
            const Figure curl =
                pullWithCurl(*link, c.id, served(c.id), base, curlTarget, work.file("curl.config"));
            const bool kavroOK = kavro.ok && (c.id == 1 ? sameFile(large, kavroTarget + "/large.bin")
                                                        : countFiles(kavroTarget) == c.files);
            const bool curlOK = curl.ok && (c.id == 1 ? sameFile(large, curlTarget + "/large.bin")
                                                      : countFiles(curlTarget) == c.files + 1);
            for (const auto& [who, figure, ok] :
                 {std::tuple{"kavro", kavro, kavroOK}, std::tuple{"curl", curl, curlOK}}) {
                std::printf("%-28s %10.3f %10.1f %10.1f %8s\n", (c.name + " " + who).c_str(), figure.seconds,
                            static_cast<double>(c.bytes) / 1e6 / figure.seconds,
                            static_cast<double>(c.files) / figure.seconds, ok ? "yes" : "NO");
            }
            bestKavro = std::min(bestKavro, kavro.seconds);
            bestCurl = std::min(bestCurl, curl.seconds);
            fs::remove_all(kavroTarget);
            fs::remove_all(curlTarget);
        }
        std::printf("%-28s best kavro %.1f MB/s %.1f files/s, curl %.1f MB/s %.1f files/s, kavro/curl %.2f\n",
                    c.name.c_str(), static_cast<double>(c.bytes) / 1e6 / bestKavro, c.files / bestKavro,
                    static_cast<double>(c.bytes) / 1e6 / bestCurl, c.files / bestCurl, bestCurl / bestKavro);
    }
    server->stop();
    return 0;
}
