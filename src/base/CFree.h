// Ownership of what a C library hands out: a std::unique_ptr whose deleter is
// the library's own release function, so that every return (and every
// exception) releases it exactly once. A null pointer is never released.
//
//   const DirectoryHandle folder(::opendir(path));
//   const CHandle<XImage, XDestroyImage> image(XGetImage(...));
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace kavro {

template <auto release>
struct CReleaser {
    template <class T>
    void operator()(T* pointer) const {
        release(pointer);
    }
};

template <class T, auto release>
using CHandle = std::unique_ptr<T, CReleaser<release>>;

// Memory from malloc (the texts and replies of sd-login, xcb…).
struct MallocReleaser {
    void operator()(void* pointer) const { std::free(pointer); }
};

template <class T>
using MallocPtr = std::unique_ptr<T, MallocReleaser>;

using DirectoryHandle = CHandle<DIR, ::closedir>;

// For a C call that hands back malloc'd text through a `char**` (sd-login's
// style): calls `call` with that out parameter and returns the text, released,
// when the call returned >= 0 and gave one.
template <class Call>
std::optional<std::string> mallocTextFrom(Call&& call) {
    char* raw = nullptr;
    const int status = call(&raw);
    const MallocPtr<char> owned(raw);
    if (status < 0 || !owned) return std::nullopt;
    return std::string(owned.get());
}

}  // namespace kavro
