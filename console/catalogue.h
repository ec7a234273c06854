// The console's error catalogue: the text for every code the console can
// report (OS/2, pipe and LAN Server codes, the service's refusal statuses,
// a few of its own), the window title for every error context, and the
// one line the error box shows. Plain C++; ShowError (ui/show_error.h)
// puts the result in a warning box.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace gravelock::console {

struct CatalogueEntry {
  int32_t code;
  const char* text;
};

// Every entry, in ascending code order.
std::span<const CatalogueEntry> ErrorCatalogue();

// The text of code; "Unexpected Problem" when the catalogue lacks it.
std::string_view ErrorText(int32_t code);

// The title for an error context; "Unknown Result" for any context not in
// the title table.
std::string_view ErrorTitle(int32_t context);

// The line shown for code: "%4d: %s" (code right-aligned in at least four
// characters), or the text alone when it begins with "Unknown". At most
// 119 characters.
std::string FormatErrorLine(int32_t code);

constexpr size_t kMaxErrorLine = 119;

}  // namespace gravelock::console
