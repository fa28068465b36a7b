#include "platform/linux/x11/XSettings.h"

#include <X11/Xatom.h>

#include <string>

#include "base/CFree.h"

namespace kavro::platform {

namespace {

// Settings larger than this are not a desktop's few dozen entries.
constexpr long maximumPropertyLongs = 16384;

class Reader {
  public:
    Reader(const uint8_t* data, size_t size, bool bigEndian)
        : data_(data), size_(size), bigEndian_(bigEndian) {}

    bool skip(size_t count) {
        if (count > size_ - offset_) return false;
        offset_ += count;
        return true;
    }
    std::optional<uint32_t> card(size_t width) {
        if (width > size_ - offset_) return std::nullopt;
        uint32_t value = 0;
        for (size_t i = 0; i < width; ++i) {
            const uint32_t byte = data_[offset_ + (bigEndian_ ? i : width - 1 - i)];
            value = (value << 8) | byte;
        }
        offset_ += width;
        return value;
    }
    std::optional<std::string_view> bytes(size_t count) {
        if (count > size_ - offset_) return std::nullopt;
        std::string_view view(reinterpret_cast<const char*>(data_ + offset_), count);
        offset_ += count;
        return view;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
    bool bigEndian_;
};

size_t padded(size_t length) {
    return (length + 3) & ~size_t{3};
}

}  // namespace

std::optional<int32_t> xsettingsInteger(const uint8_t* data, size_t size, std::string_view name) {
    if (size < 12 || data[0] > 1) return std::nullopt;
    Reader reader(data, size, data[0] == 1);
    reader.skip(8);  // byte order, padding, serial
    const auto count = reader.card(4);
    if (!count) return std::nullopt;
    for (uint32_t i = 0; i < *count; ++i) {
        const auto type = reader.card(1);
        const auto nameLength = reader.skip(1) ? reader.card(2) : std::nullopt;
        if (!type || !nameLength) return std::nullopt;
        const auto settingName = reader.bytes(*nameLength);
        if (!settingName || !reader.skip(padded(*nameLength) - *nameLength) || !reader.skip(4)) {
            return std::nullopt;
        }
        switch (*type) {
            case 0: {  // integer
                const auto value = reader.card(4);
                if (!value) return std::nullopt;
                if (*settingName == name) return static_cast<int32_t>(*value);
                break;
            }
            case 1: {  // string
                const auto length = reader.card(4);
                if (!length || !reader.skip(padded(*length))) return std::nullopt;
                if (*settingName == name) return std::nullopt;
                break;
            }
            case 2:  // colour: four 16-bit channels
                if (!reader.skip(8)) return std::nullopt;
                if (*settingName == name) return std::nullopt;
                break;
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<int32_t> xsettingsInteger(Display* display, std::string_view name) {
    const std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(display));
    const Window owner = XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False));
    if (owner == None) return std::nullopt;
    const Atom settings = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long remaining = 0;
    unsigned char* received = nullptr;
    // The owner may vanish meanwhile: the error is recorded, not fatal.
    const int status = XGetWindowProperty(display, owner, settings, 0, maximumPropertyLongs, False, settings,
                                          &type, &format, &items, &remaining, &received);
    const CHandle<unsigned char, XFree> data(received);
    if (status != Success) return std::nullopt;
    std::optional<int32_t> value;
    if (data && type == settings && format == 8) value = xsettingsInteger(data.get(), items, name);
    return value;
}

}  // namespace kavro::platform
