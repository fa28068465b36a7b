// Compiled on its own by a test that expects it to fail: a table that misses
// a case, or has one too many, must not build. TABLE_ENTRIES sets the entries.
#include "model/EnumTraits.h"

namespace kavro {

enum class Light { red, amber, green };

constexpr auto names = enumTable<Light, const char*>({TABLE_ENTRIES});

}  // namespace kavro
