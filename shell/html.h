#pragma once
// A tag scanner that finds what a page makes the browser load: images,
// scripts, stylesheets, icons and iframes. It is not an HTML parser: it
// skips comments and the contents of <script>, <style> and <textarea>, reads
// attributes in any quoting, and decodes the common character references in
// their values. That is all the demo pages and test fixtures need.

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::shell {

// The request destination (Sec-Fetch-Dest) and the Accept header follow it.
enum class Destination { kDocument, kIframe, kScript, kStyle, kImage };

std::string_view DestinationName(Destination d);  // "document", "iframe", ...

struct Subresource {
  std::string ref;  // attribute value as found (character references decoded)
  Destination dest;
  bool operator==(const Subresource&) const = default;
};

// In document order.
std::vector<Subresource> FindSubresources(std::string_view html);

}  // namespace kestrova::shell
