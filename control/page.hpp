#pragma once
// The status page and the logo, compiled in, and the small template renderer that fills the page.
#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "instance/platform_paths.hpp"

namespace vh {

// The page template: fixed text with {{.Name}} actions. The two sentences that name systems
// follow os; pageTemplate() is the running system's.
std::string pageTemplateFor(OS os);
std::string_view pageTemplate();

// The logo image (PNG).
std::string_view logoPNG();

// Fills every {{.Name}} action of tpl from fields, escaping each value for where the action
// stands: inside a <script> element as a JavaScript string literal, elsewhere as HTML text.
// An unknown name or an unclosed action is an error; the text rendered up to it comes with it.
struct RenderError {
  std::string message;
  std::string partial;
};
std::expected<std::string, RenderError> renderPage(std::string_view tpl,
                                                   const std::map<std::string, std::string>& fields);

}  // namespace vh
