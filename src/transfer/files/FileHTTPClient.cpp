#include "transfer/files/FileHTTPClient.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <map>
#include <set>
#include <string_view>

#include "base/FileSystem.h"
#include "base/Socket.h"
#include "base/Text.h"
#include "base/UniqueFd.h"
#include "transfer/files/HTTPMessage.h"
#include "transfer/files/TransferManifestBuilder.h"

namespace kavro {

namespace {

// One connection; shut down and closed on every exit.
class Connection {
  public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() {
        if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
    }
    Connection(Connection&&) = default;
    int get() const { return fd_.get(); }

  private:
    UniqueFd fd_;
};

Connection openConnection(const std::string& localIPAddress, const std::string& host, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw FileTransferFailure::downloadFailed("socket errno=" + std::to_string(errno));
    Connection connection(fd);
    setIntSocketOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    setSocketTimeout(fd, SO_RCVTIMEO, FileHTTPClient::socketTimeoutMs);
    setSocketTimeout(fd, SO_SNDTIMEO, FileHTTPClient::socketTimeoutMs);
    // The port is chosen at connect, so thousands of short pulls share the local port range.
    setIntSocketOption(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1);
    const auto local = parseIPv4(localIPAddress);
    if (!local) throw FileTransferFailure::downloadFailed("invalid local address");
    sockaddr_in bound = ipv4SocketAddress(*local, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
        throw FileTransferFailure::downloadFailed("bind errno=" + std::to_string(errno));
    }
    const auto remote = parseIPv4(host);
    if (!remote) throw FileTransferFailure::downloadFailed("invalid host " + host);
    sockaddr_in peer = ipv4SocketAddress(*remote, port);
    while (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        if (errno == EINTR) continue;
        throw FileTransferFailure::downloadFailed("connect errno=" + std::to_string(errno));
    }
    return connection;
}

void sendGetRequest(int fd, const HTTPAddress& address) {
    const std::string request = "GET " + address.requestTarget + " HTTP/1.1\r\nHost: " + address.host +
                                "\r\nConnection: close\r\n\r\n";
    if (!sendAll(fd, request))
        throw FileTransferFailure::downloadFailed("send errno=" + std::to_string(errno));
}

struct ResponseHead {
    int status = 0;
    uint64_t contentLength = 0;
    std::string bodyPrefix;
};

void checkCancelled(const FileTransferCancellationToken& token) {
    if (token.isCancelled()) throw FileTransferFailure::cancelled();
}

// The time by which the whole manifest response must have arrived; none for a
// file, whose receives each have only the socket's timeout.
class ManifestDeadline {
  public:
    using Clock = std::chrono::steady_clock;

    ManifestDeadline() = default;
    explicit ManifestDeadline(double seconds)
        : seconds_(seconds),
          at_(Clock::now() +
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))) {}

    // recv that waits no longer than the socket's timeout nor past the deadline, which fails it.
    ssize_t receive(int fd, char* buffer, size_t size) const {
        if (!at_) return ::recv(fd, buffer, size, 0);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at_ - Clock::now()).count();
        if (left <= 0) throw passed();
        setSocketTimeout(fd, SO_RCVTIMEO,
                         static_cast<int>(std::min<int64_t>(left, FileHTTPClient::socketTimeoutMs)));
        const ssize_t received = ::recv(fd, buffer, size, 0);
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() >= *at_) throw passed();
        return received;
    }

  private:
    FileTransferFailure passed() const {
        return FileTransferFailure::downloadFailed("manifest not received within " +
                                                   shortestDecimal(seconds_) + " s");
    }

    double seconds_ = 0;
    std::optional<Clock::time_point> at_;
};

ResponseHead readResponseHead(int fd, const FileTransferCancellationToken& token,
                              const ManifestDeadline& deadline = {}) {
    std::string buffer;
    std::string area(FileHTTPClient::headReceiveBytes, '\0');
    size_t end = std::string::npos;
    while (end == std::string::npos) {
        if (buffer.size() > FileHTTPClient::headLimitBytes) {
            throw FileTransferFailure::downloadFailed("HTTP header too large");
        }
        checkCancelled(token);
        const ssize_t received = deadline.receive(fd, area.data(), area.size());
        if (received <= 0) throw FileTransferFailure::downloadFailed("header connection closed");
        const size_t searchFrom = buffer.size() >= 3 ? buffer.size() - 3 : 0;
        buffer.append(area.data(), static_cast<size_t>(received));
        end = buffer.find("\r\n\r\n", searchFrom);
    }
    const std::string head = buffer.substr(0, end);
    if (!isValidUTF8(head)) throw FileTransferFailure::downloadFailed("invalid HTTP header");
    ResponseHead response;
    response.bodyPrefix = buffer.substr(end + 4);
    bool first = true;
    for (const auto& line : split(head, '\n')) {
        std::string_view text = line;
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (first) {
            first = false;
            std::vector<std::string> words;
            for (auto& word : split(text, ' ')) {
                if (!word.empty()) words.push_back(word);
            }
            const auto status = words.size() >= 2 ? parseInt64(words[1]) : std::nullopt;
            response.status = status && *status >= std::numeric_limits<int>::min() &&
                                      *status <= std::numeric_limits<int>::max()
                                  ? static_cast<int>(*status)
                                  : 0;
            continue;
        }
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) continue;
        if (toLowerASCII(text.substr(0, colon)) != "content-length") continue;
        response.contentLength = parseUInt64(trimmed(text.substr(colon + 1))).value_or(0);
    }
    return response;
}

// A GET of the address on a connection of its own that the server answered
// with 200: the connection, ready for the rest of the body, and the head.
struct OKResponse {
    Connection connection;
    ResponseHead head;
};

OKResponse getOK(const std::string& localIPAddress, const HTTPAddress& address,
                 const FileTransferCancellationToken& token, const ManifestDeadline& deadline = {}) {
    Connection connection = openConnection(localIPAddress, address.host, address.port);
    sendGetRequest(connection.get(), address);
    ResponseHead head = readResponseHead(connection.get(), token, deadline);
    if (head.status != 200) {
        throw FileTransferFailure::downloadFailed("HTTP " + std::to_string(head.status) + " for " +
                                                  address.requestTarget);
    }
    return {std::move(connection), std::move(head)};
}

bool isAllowedTargetCharacter(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) return false;
    switch (c) {
        case '"':
        case '<':
        case '>':
        case '\\':
        case '^':
        case '`':
        case '{':
        case '|':
        case '}':
            return false;
        default:
            return true;
    }
}

// What exists at a name inside an open folder, without following a link.
enum class EntryKind { none, regularFile, directory, other };

EntryKind entryKind(int directory, const std::string& name) {
    struct stat info {};
    if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? EntryKind::none : EntryKind::other;
    }
    if (S_ISREG(info.st_mode)) return EntryKind::regularFile;
    if (S_ISDIR(info.st_mode)) return EntryKind::directory;
    return EntryKind::other;
}

// Opens (creating when missing) a folder inside an open folder; a link or file there fails.
UniqueFd openChildFolder(int directory, const std::string& name, const std::string& shownPath) {
    if (::mkdirat(directory, name.c_str(), 0755) != 0 && errno != EEXIST) {
        throw FileSystemFailure("cannot create folder", shownPath, errno);
    }
    UniqueFd child(::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) throw FileSystemFailure("cannot open folder", shownPath, errno);
    return child;
}

struct NameParts {
    std::string base;
    std::string extension;
};

NameParts nameParts(const std::string& name, bool isFolder) {
    if (isFolder) return {name, ""};
    auto [base, extension] = splitNameExtension(name);
    return {base, extension};
}

std::string numberedName(const NameParts& parts, const std::string& suffix) {
    return parts.base + suffix + (parts.extension.empty() ? "" : "." + parts.extension);
}

// A name in the folder at which nothing exists and that this download has not chosen yet.
std::string freeName(int directory, const std::string& directoryPath, const std::string& name, bool isFolder,
                     const std::set<std::string>& chosen) {
    const NameParts parts = nameParts(name, isFolder);
    for (int n = 1; n <= 9999; ++n) {
        const std::string candidate = numberedName(parts, " (" + std::to_string(n) + ")");
        if (chosen.count(standardizedPath(joinPath(directoryPath, candidate)))) continue;
        if (entryKind(directory, candidate) == EntryKind::none) return candidate;
    }
    std::string stamp = "_";
    stamp += std::to_string(static_cast<int64_t>(std::time(nullptr)));
    return numberedName(parts, stamp);
}

// Moves the finished part file onto its name without replacing anything there.
void moveIntoPlaceNoReplace(int directory, const std::string& part, const std::string& name,
                            const std::string& shownPath) {
    if (::renameat2(directory, part.c_str(), directory, name.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS)
        throw FileSystemFailure("cannot move into place", shownPath, errno);
    // A file system without the no-replace move: link, then drop the part name.
    if (::linkat(directory, part.c_str(), directory, name.c_str(), 0) != 0) {
        throw FileSystemFailure("cannot move into place", shownPath, errno);
    }
    ::unlinkat(directory, part.c_str(), 0);
}

struct TopLevelSource {
    std::string fullPath;
    bool isFolder = false;
};

class Download {
  public:
    Download(const FileManifestDocument& manifest, const FileHTTPClient::DownloadContext& context,
             const FileHTTPClient::ProgressSink& progress)
        : manifest_(manifest), context_(context), progress_(progress) {}

    std::string run(const std::string& manifestURL) {
        if (const auto error = createDirectories(context_.targetDirectory)) {
            throw FileSystemFailure("cannot create folder", context_.targetDirectory, error->errorNumber);
        }
        // The destination itself is the local user's choice; everything below it is opened without links.
        root_ = UniqueFd(::open(context_.targetDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root_) throw FileSystemFailure("cannot open folder", context_.targetDirectory, errno);
        manifestAddress_ = parseAddressOnServer(manifestURL, context_.server);
        checkFreeSpace();
        planTopLevelDestinations();

        const auto count = static_cast<uint32_t>(manifest_.items.size());
        for (uint32_t i = 0; i < count; ++i) {
            checkCancelled(*context_.cancellation);
            const auto& item = manifest_.items[i];
            auto components = safeRelativeComponents(item.path);
            const auto top = plan_.find(components.front());
            if (top == plan_.end()) {
                throw FileTransferFailure::invalidManifest("missing top-level destination: " + item.path);
            }
            components.front() = top->second;
            if (item.isFolder()) {
                openFolderPath(components, components.size());
                report(item.path, 0, 0, i + 1, count);
            } else {
                pullFile(item, components, i + 1, count);
            }
        }
        return context_.targetDirectory;
    }

  private:
    void checkFreeSpace() const {
        uint64_t total = 0;
        for (const auto& item : manifest_.items) {
            if (item.isFolder()) continue;
            if (total > UINT64_MAX - item.size)
                throw FileTransferFailure::invalidManifest("total size overflow");
            total += item.size;
        }
        struct statvfs space {};
        if (::fstatvfs(root_.get(), &space) != 0) {
            throw FileSystemFailure("cannot read free space", context_.targetDirectory, errno);
        }
        const unsigned __int128 available = static_cast<unsigned __int128>(space.f_bavail) * space.f_frsize;
        if (available < total) {
            throw FileTransferFailure::downloadFailed(
                "not enough free space in " + context_.targetDirectory + ": " + std::to_string(total) +
                " bytes needed, " + std::to_string(static_cast<uint64_t>(available)) + " available");
        }
    }

    void planTopLevelDestinations() {
        std::map<std::string, TopLevelSource> sources;
        for (const auto& item : manifest_.items) {
            const auto components = safeRelativeComponents(item.path);
            if (components.size() == 1) {
                sources[components.front()] = {item.fullPath, item.isFolder()};
            } else {
                sources.try_emplace(components.front(), TopLevelSource{item.fullPath, true});
            }
        }
        std::set<std::string> chosen;
        const std::string rootPath = context_.targetDirectory;
        for (const auto& [name, source] : sources) {
            const std::string candidatePath = standardizedPath(joinPath(rootPath, name));
            const EntryKind existing = entryKind(root_.get(), name);
            bool usable = existing == EntryKind::none;
            if (context_.conflictPolicy == FileConflictPolicy::overwrite) {
                // Only a like kind is reused or replaced: never a folder by a file, never a link.
                usable = usable || (source.isFolder ? existing == EntryKind::directory
                                                    : existing == EntryKind::regularFile);
            }
            std::string destination = name;
            if (candidatePath == standardizedPath(source.fullPath) || chosen.count(candidatePath) ||
                !usable) {
                destination = freeName(root_.get(), rootPath, name, source.isFolder, chosen);
            }
            chosen.insert(standardizedPath(joinPath(rootPath, destination)));
            plan_[name] = destination;
        }
    }

    // Opens the folder made of the first `depth` components, creating what is missing.
    UniqueFd openFolderPath(const std::vector<std::string>& components, size_t depth) {
        UniqueFd current(::dup(root_.get()));
        if (!current) throw FileSystemFailure("cannot open folder", context_.targetDirectory, errno);
        std::string shown = context_.targetDirectory;
        for (size_t i = 0; i < depth; ++i) {
            shown = joinPath(shown, components[i]);
            current = openChildFolder(current.get(), components[i], shown);
        }
        return current;
    }

    void report(const std::string& path, uint64_t done, uint64_t expected, uint32_t index, uint32_t count) {
        if (progress_ && !progress_(path, done, expected, index, count))
            throw FileTransferFailure::cancelled();
    }

    void pullFile(const FileManifestEntry& item, const std::vector<std::string>& components, uint32_t index,
                  uint32_t count) {
        if (!item.url || item.url->empty()) {
            throw FileTransferFailure::invalidManifest("file item missing URL: " + item.path);
        }
        const UniqueFd folder = openFolderPath(components, components.size() - 1);
        const std::string name = components.back();
        const std::string part = name + FileHTTPClient::partSuffix;
        ::unlinkat(folder.get(), part.c_str(), 0);
        const HTTPAddress address = fileAddress(item);
        try {
            receiveInto(folder.get(), part, address, item, index, count);
            checkCancelled(*context_.cancellation);
            place(folder.get(), part, name, joinPath(context_.targetDirectory, join(components, "/")));
        } catch (...) {
            ::unlinkat(folder.get(), part.c_str(), 0);
            throw;
        }
    }

    HTTPAddress fileAddress(const FileManifestEntry& item) const {
        const std::string& url = *item.url;
        std::string text = url;
        if (!startsWith(url, "http://")) {
            text = "http://" + manifestAddress_.host + ":" + std::to_string(manifestAddress_.port) +
                   (startsWith(url, "/") ? "" : "/") + url;
        }
        try {
            return parseAddressOnServer(text, context_.server);
        } catch (const FileTransferFailure&) {
            throw FileTransferFailure::invalidManifest("file item URL not on the offering peer: " +
                                                       item.path);
        }
    }

    void place(int folder, const std::string& part, const std::string& name, const std::string& shownPath) {
        if (context_.conflictPolicy == FileConflictPolicy::overwrite) {
            const EntryKind existing = entryKind(folder, name);
            if (existing == EntryKind::none || existing == EntryKind::regularFile) {
                // Replaces a file in one step; a file of the same name is the only thing ever replaced.
                if (::renameat(folder, part.c_str(), folder, name.c_str()) != 0) {
                    throw FileSystemFailure("cannot move into place", shownPath, errno);
                }
                return;
            }
            const std::string other = freeName(folder, parentPath(shownPath), name, false, {});
            moveIntoPlaceNoReplace(folder, part, other, joinPath(parentPath(shownPath), other));
            return;
        }
        moveIntoPlaceNoReplace(folder, part, name, shownPath);
    }

    // Writes exactly the entry's declared size, or fails: a body that runs
    // past it, however it is framed, never reaches the disk.
    void receiveInto(int folder, const std::string& part, const HTTPAddress& address,
                     const FileManifestEntry& item, uint32_t index, uint32_t count) {
        const auto& token = *context_.cancellation;
        const auto [connection, head] = getOK(context_.localIPAddress, address, token);
        const uint64_t expected = item.size;
        if (head.contentLength != 0 && head.contentLength != expected) {
            throw FileTransferFailure::downloadFailed("content length " + std::to_string(head.contentLength) +
                                                      " != expected " + std::to_string(expected));
        }
        ::unlinkat(folder, part.c_str(), 0);
        UniqueFd file(
            ::openat(folder, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!file) throw FileTransferFailure::downloadFailed("cannot create partial file");
        uint64_t done = 0;
        const auto sizeMismatch = [&](uint64_t seen) {
            return FileTransferFailure::downloadFailed("file size " + std::to_string(seen) +
                                                       " != " + std::to_string(expected));
        };
        const auto write = [&](const char* data, size_t length) {
            if (length > expected - done) throw sizeMismatch(done + length);
            if (!writeAllToDescriptor(file.get(), std::string_view(data, length))) {
                throw FileSystemFailure("cannot write", part, errno);
            }
            done += length;
            report(item.path, done, expected, index, count);
        };
        if (!head.bodyPrefix.empty()) write(head.bodyPrefix.data(), head.bodyPrefix.size());
        // Without a length the body ends only when the server closes: read on to see that it does.
        const bool framed = head.contentLength != 0;
        std::string area(FileHTTPClient::fileReceiveBytes, '\0');
        while (!(framed && done == expected)) {
            checkCancelled(token);
            const ssize_t received = ::recv(connection.get(), area.data(), area.size(), 0);
            if (received < 0 && errno == EINTR) continue;
            if (received < 0)
                throw FileTransferFailure::downloadFailed("recv errno=" + std::to_string(errno));
            if (received == 0) {
                if (done == expected) return;
                throw sizeMismatch(done);
            }
            write(area.data(), static_cast<size_t>(received));
        }
    }

    const FileManifestDocument& manifest_;
    const FileHTTPClient::DownloadContext& context_;
    const FileHTTPClient::ProgressSink& progress_;
    UniqueFd root_;
    HTTPAddress manifestAddress_;
    std::map<std::string, std::string> plan_;
};

}  // namespace

HTTPAddress parseHTTPAddress(const std::string& text) {
    const size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos || toLowerASCII(text.substr(0, schemeEnd)) != "http") {
        throw FileTransferFailure::invalidOffer();
    }
    const size_t authorityStart = schemeEnd + 3;
    const size_t authorityEnd = text.find_first_of("/?#", authorityStart);
    const std::string authority =
        text.substr(authorityStart,
                    authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authorityStart);
    const size_t colon = authority.rfind(':');
    if (colon == std::string::npos || colon == 0 || authority.find('@') != std::string::npos) {
        throw FileTransferFailure::invalidOffer();
    }
    const auto port = parseUInt64(authority.substr(colon + 1));
    const std::string portText = authority.substr(colon + 1);
    if (portText.empty() || portText.find_first_not_of("0123456789") != std::string::npos || !port ||
        *port < 1 || *port > 65535) {
        throw FileTransferFailure::invalidOffer();
    }
    HTTPAddress address;
    address.host = authority.substr(0, colon);
    address.port = static_cast<uint16_t>(*port);
    std::string rest = authorityEnd == std::string::npos ? std::string() : text.substr(authorityEnd);
    rest = rest.substr(0, rest.find('#'));
    if (rest.empty() || rest.front() == '?') rest = "/" + rest;
    for (unsigned char c : rest) {
        if (!isAllowedTargetCharacter(c)) throw FileTransferFailure::invalidOffer();
    }
    for (unsigned char c : address.host) {
        if (!isAllowedTargetCharacter(c)) throw FileTransferFailure::invalidOffer();
    }
    address.requestTarget = rest;
    return address;
}

HTTPAddress parseAddressOnServer(const std::string& text, const HTTPEndpoint& server) {
    HTTPAddress address = parseHTTPAddress(text);
    if (address.host != server.host || address.port != server.port) throw FileTransferFailure::invalidOffer();
    return address;
}

std::vector<std::string> safeRelativeComponents(const std::string& path) {
    const auto refuse = [&] { return FileTransferFailure::unsafeRelativePath(path); };
    std::string normalized = path;
    for (char& c : normalized) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) throw refuse();
        if (c == '\\') c = '/';
        if (c == ':') throw refuse();
    }
    if (normalized.empty() || normalized.front() == '/') throw refuse();
    std::vector<std::string> components = split(normalized, '/');
    for (const auto& component : components) {
        if (component.empty() || component == "." || component == "..") throw refuse();
    }
    return components;
}

FileManifestDocument FileHTTPClient::fetchManifest(const std::string& manifestURL,
                                                   const std::string& localIPAddress,
                                                   const FileTransferCancellationToken& cancellation,
                                                   const HTTPEndpoint& server, size_t maxEntries) const {
    const HTTPAddress address = parseAddressOnServer(manifestURL, server);
    const ManifestDeadline deadline(manifestDeadline_);
    // Named, not a structured binding: the reader lambda below captures both.
    auto reply = getOK(localIPAddress, address, cancellation, deadline);
    Connection& connection = reply.connection;
    ResponseHead& head = reply.head;
    if (head.contentLength > FileManifestDocument::bodyLimitBytes) {
        throw FileTransferFailure::downloadFailed("manifest too large");
    }
    // The body is decoded as it arrives, never held whole.
    uint64_t received = head.bodyPrefix.size();
    if (head.contentLength != 0 && received > head.contentLength) {
        throw FileTransferFailure::downloadFailed("manifest size mismatch");
    }
    bool prefixGiven = false;
    std::string area(manifestReceiveBytes, '\0');
    const auto nextPiece = [&]() -> std::string_view {
        if (!prefixGiven) {
            prefixGiven = true;
            if (!head.bodyPrefix.empty()) return head.bodyPrefix;
        }
        // Without a length the body is what came with the head.
        if (received >= head.contentLength) return {};
        while (true) {
            checkCancelled(cancellation);
            const ssize_t n = deadline.receive(connection.get(), area.data(), area.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw FileTransferFailure::downloadFailed("manifest connection closed");
            received += static_cast<uint64_t>(n);
            if (received > FileManifestDocument::bodyLimitBytes) {
                throw FileTransferFailure::downloadFailed("manifest exceeds limit");
            }
            if (received > head.contentLength)
                throw FileTransferFailure::downloadFailed("manifest size mismatch");
            return std::string_view(area.data(), static_cast<size_t>(n));
        }
    };
    FileManifestDocument document = FileManifestDocument::decode(nextPiece, maxEntries);
    if (document.mode != FileManifestDocument::pathMode || document.items.empty()) {
        throw FileTransferFailure::invalidManifest("mode/items");
    }
    return document;
}

std::string FileHTTPClient::download(const FileManifestDocument& manifest, const std::string& manifestURL,
                                     const DownloadContext& context, const ProgressSink& progress) const {
    return Download(manifest, context, progress).run(manifestURL);
}

}  // namespace kavro
