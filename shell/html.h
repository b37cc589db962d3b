#pragma once
// A tag scanner that finds what a page makes the browser load (images,
// scripts, stylesheets, icons and iframes) and what its scripts can read
// of the document (title, language, element counts). It is not an HTML parser: it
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

// What the page's scripts find on `document` once the page is parsed. The
// counts are those of document.forms, .links (a and area elements with an
// href), .images, .scripts (inline ones included) and .styleSheets (style
// elements and stylesheet links with an href).
struct DocumentInfo {
  std::string title;  // the first <title>, whitespace collapsed
  std::string lang;   // <html lang>
  int forms = 0;
  int links = 0;
  int images = 0;
  int scripts = 0;
  int style_sheets = 0;
  bool operator==(const DocumentInfo&) const = default;
};

DocumentInfo ScanDocument(std::string_view html);

}  // namespace kestrova::shell
