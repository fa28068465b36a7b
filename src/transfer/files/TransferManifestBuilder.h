// Turns the files and folders a user copied or dragged into the manifest of
// one offer: folders first, then their contents (siblings in Finder-like
// name order), unique top-level names, and the table of files the HTTP file
// server may send. Synchronous; runs on the transfer worker queue and touches
// no shared state. Fails with FileTransferFailure manifestBuildFailed, or with
// a FileSystemFailure when an item's attributes cannot be read.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Text.h"  // percentEncodedPath, the manifest URLs' encoding
#include "transfer/files/FileTransferModel.h"

namespace kavro {

struct BuiltTransferManifest {
    FileManifestDocument document;
    // Each file entry's full path and the path to read it from (the resolved
    // target of a symbolic link given as a source, else the same path).
    std::map<std::string, std::string> files;
    uint64_t totalBytes = 0;
    std::string displayName;
};

// Sources are absolute paths or "file://" URIs; anything else is dropped.
BuiltTransferManifest buildTransferManifest(const std::vector<std::string>& sources);

// The name itself when free, else "base (n).ext" for n from 2, else base-UUID.
std::string makeUniqueTopLevelName(const std::string& name, bool isFolder,
                                   const std::set<std::string>& usedPaths);
// "a.tar.gz" → {"a.tar", "gz"}; a name without extension (or a dot file) is all base.
std::pair<std::string, std::string> splitNameExtension(const std::string& name);

}  // namespace kavro
