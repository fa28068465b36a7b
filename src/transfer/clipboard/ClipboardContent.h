// What the local clipboard holds, as the clipboard session sees it: a text,
// a PNG picture, a list of files (absolute paths from their file URLs), or
// nothing.
#pragma once

#include <string>
#include <vector>

#include "model/Bytes.h"

namespace kavro {

struct ClipboardContent {
    enum class Kind { text, png, files, empty };

    Kind kind = Kind::empty;
    std::string text;                // text: UTF-8
    Bytes png;                       // png
    std::vector<std::string> files;  // files

    static ClipboardContent makeText(std::string text) { return {Kind::text, std::move(text), {}, {}}; }
    static ClipboardContent makePNG(Bytes png) { return {Kind::png, {}, std::move(png), {}}; }
    static ClipboardContent makeFiles(std::vector<std::string> files) {
        return {Kind::files, {}, {}, std::move(files)};
    }
    static ClipboardContent makeEmpty() { return {}; }

    bool operator==(const ClipboardContent&) const = default;
};

}  // namespace kavro
