#pragma once
// A feed body's bytes as UTF-8, by the charset its byte-order mark, the HTTP header or its XML
// declaration names.
#include <string>
#include <string_view>

namespace vessa::scheduler {

// The charset parameter of a Content-Type value ("text/xml; charset=ISO-8859-1"), else "".
std::string content_type_charset(std::string_view content_type);

// Order: byte-order mark (or UTF-16 by the shape of "<?"), the HTTP charset, the XML declaration,
// UTF-8. A label that does not decode the bytes gives way to the next; windows-1252 is the last
// resort, so the result is always text. Latin-1 and ASCII labels read as windows-1252, as browsers do.
std::string feed_text_as_utf8(std::string_view bytes, std::string_view http_charset);

}  // namespace vessa::scheduler
