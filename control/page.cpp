// The template renderer: each action filled with its value escaped for where it stands.
#include "control/page.hpp"

#include <boost/beast/core/string.hpp>

#include <cctype>

#include "common/jsontext.hpp"
#include "common/markup.hpp"

namespace vh {
namespace {

// Where the scanner stands in the template. Only the places the page uses get a value; an
// action anywhere else is refused rather than guessed at.
enum class Ctx {
  Text,         // element content
  Tag,          // inside <...>, outside a quoted attribute value
  AttrDq,       // attribute value in "..."
  AttrSq,       // attribute value in '...'
  Comment,      // <!-- ... -->
  Style,        // <style> content
  // The first of the script contexts. isScript compares by position, so the script contexts have
  // to stay together from here to the end.
  Script,       // <script> content: JavaScript code
  ScriptDq,     // a "..." string in the script
  ScriptSq,     // a '...' string in the script
  ScriptTpl,    // a `...` template in the script
  ScriptLine,   // a // comment in the script
  ScriptBlock,  // a /* */ comment in the script
};

// at must not be past the end of s, or substr throws. When fewer bytes are left than prefix has,
// the lengths differ and the result is false.
bool startsWithNoCase(std::string_view s, size_t at, std::string_view prefix) {
  return boost::beast::iequals(s.substr(at, prefix.size()), prefix);
}

// Does the byte at `at` end a tag name?
bool nameEnds(std::string_view s, size_t at) {
  // The end of the text counts as an end too, which also stops the loop in stepText that looks for
  // the end of a tag name.
  if (at >= s.size()) return true;
  char c = s[at];
  return c == '>' || c == '/' || std::isspace(static_cast<unsigned char>(c));
}

// Relies on the order in Ctx: a new context that is not part of a script must be declared before
// Script, or the closing tag test in step would apply to it.
bool isScript(Ctx c) { return c >= Ctx::Script; }

// Follows the template text [from, to) and moves the context along. `tag` is the name of the
// start tag being read ("" for end tags and declarations), which decides where its '>' leads.
class Scanner {
 public:
  Ctx ctx() const { return ctx_; }

  // t is the whole template and not just the piece, so the tests for "<!--" or "</script" can look
  // past to. ctx_ and tag_ keep their values between calls, so scanning after an action resumes in
  // the context before it.
  void scan(std::string_view t, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) i = step(t, i);
  }

 private:
  // Handles the byte at i and returns the index of the last byte it consumed.
  size_t step(std::string_view t, size_t i) {
    char c = t[i];
    // Raw text ends at its closing tag whatever the script's own syntax says.
    if ((isScript(ctx_) && c == '<' && startsWithNoCase(t, i, "</script") && nameEnds(t, i + 8)) ||
        (ctx_ == Ctx::Style && c == '<' && startsWithNoCase(t, i, "</style") && nameEnds(t, i + 7))) {
      // A browser ends the script at "</script" even inside a JavaScript string, so this test runs
      // before the context is looked at. nameEnds keeps "</scripts" from matching. With tag_
      // cleared, the '>' of the end tag leads to Text and not back into Script.
      ctx_ = Ctx::Tag;
      tag_.clear();
      return i;
    }
    switch (ctx_) {
      case Ctx::Text:
        return stepText(t, i);
      case Ctx::Tag:
        // Quoted values have contexts of their own, so the '>' in alt="a>b" is not seen here and
        // does not end the tag. On a real '>' the remembered name decides: script and style lead
        // to their raw text, other names to Text.
        if (c == '"') ctx_ = Ctx::AttrDq;
        else if (c == '\'') ctx_ = Ctx::AttrSq;
        else if (c == '>') ctx_ = tag_ == "script" ? Ctx::Script : tag_ == "style" ? Ctx::Style : Ctx::Text;
        return i;
      case Ctx::AttrDq:
        if (c == '"') ctx_ = Ctx::Tag;
        return i;
      case Ctx::AttrSq:
        if (c == '\'') ctx_ = Ctx::Tag;
        return i;
      case Ctx::Comment:
        return closes(t, i, "-->", Ctx::Text);
      case Ctx::Style:
        // Nothing inside a style element changes the context; only the closing tag test at the top
        // of step leaves it.
        return i;
      default:
        return stepScript(t, i);
    }
  }

  size_t stepText(std::string_view t, size_t i) {
    // Only a '<' followed by a letter, '/' or '!' opens markup. In "a < b" it stays text.
    if (t[i] != '<') return i;
    // Must come before the test for '!' below, which would take "<!--" for a declaration and end
    // it at the first '>'.
    if (t.substr(i).starts_with("<!--")) {
      ctx_ = Ctx::Comment;
      return i + 3;
    }
    if (i + 1 < t.size() && std::isalpha(static_cast<unsigned char>(t[i + 1]))) {
      size_t e = i + 1;
      while (!nameEnds(t, e)) ++e;
      tag_.clear();
      // Lower-cased because step compares with "script" and "style", so <SCRIPT> leads to the
      // Script context as well.
      for (size_t k = i + 1; k < e; ++k) tag_.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(t[k]))));
      ctx_ = Ctx::Tag;
      // Stops just before the byte that ended the name, so that step sees it in the Tag context.
      // For <title> at i, e is i + 6, the '>', and i + 5 is returned.
      return e - 1;
    }
    if (i + 1 < t.size() && (t[i + 1] == '/' || t[i + 1] == '!')) {
      // End tags and declarations such as <!doctype html> get no name, so their '>' leads to Text.
      tag_.clear();
      ctx_ = Ctx::Tag;
    }
    return i;
  }

  // The byte at i inside a script: code, a string or template, or a comment.
  size_t stepScript(std::string_view t, size_t i) {
    const char c = t[i];
    switch (ctx_) {
      case Ctx::Script:
        if (c == '"') ctx_ = Ctx::ScriptDq;
        else if (c == '\'') ctx_ = Ctx::ScriptSq;
        else if (c == '`') ctx_ = Ctx::ScriptTpl;
        else if (t.substr(i).starts_with("//")) { ctx_ = Ctx::ScriptLine; return i + 1; }
        else if (t.substr(i).starts_with("/*")) { ctx_ = Ctx::ScriptBlock; return i + 1; }
        return i;
      case Ctx::ScriptDq:
      case Ctx::ScriptSq:
      case Ctx::ScriptTpl: {
        // Skips the escaped byte as well, so in "a\"b" the middle quote does not close the string.
        if (c == '\\') return i + 1;
        char q = ctx_ == Ctx::ScriptDq ? '"' : ctx_ == Ctx::ScriptSq ? '\'' : '`';
        if (c == q) ctx_ = Ctx::Script;
        return i;
      }
      case Ctx::ScriptLine:
        // A quote inside a line comment, as in "it's", is ignored; only the line feed returns to
        // code.
        if (c == '\n') ctx_ = Ctx::Script;
        return i;
      case Ctx::ScriptBlock:
        return closes(t, i, "*/", Ctx::Script);
      default:
        return i;
    }
  }

  // A comment that ends with `end` at i leads to `next`, past its end.
  size_t closes(std::string_view t, size_t i, std::string_view end, Ctx next) {
    if (!t.substr(i).starts_with(end)) return i;
    ctx_ = next;
    // Gives the index of the last byte of end, so for "-->" at i it returns i + 2 and the scan
    // goes on after the '>'.
    return i + end.size() - 1;
  }

  Ctx ctx_ = Ctx::Text;
  std::string tag_;
};

// The body of a JavaScript string literal for s, safe in either kind of quotes.
std::string jsStringBody(std::string_view s) {
  std::string q = jsonQuote(s);
  std::string out;
  out.reserve(q.size());
  for (char c : std::string_view(q).substr(1, q.size() - 2)) {
    if (c == '\'') out += "\\u0027";
    else out.push_back(c);
  }
  return out;
}

// Picks the escaping by where the action stands, or returns the reason it cannot stand there. The
// switch has no default label, so a compiler that warns about unhandled enum values can point out
// a context added later.
std::expected<std::string, std::string> escapeFor(Ctx ctx, std::string_view v) {
  switch (ctx) {
    case Ctx::Text:
    case Ctx::AttrDq:
    case Ctx::AttrSq:
      // One rule serves text and both kinds of attribute value because htmlEsc escapes both quote
      // characters.
      return htmlEsc(v);
    case Ctx::Script:
      // Yields the whole literal with its quotes, so the template writes the action bare: const T
      // = {{.Token}}; becomes const T = "ab12"; for the value ab12. Inside quotes the case below
      // supplies only the body.
      return jsonQuote(v);
    case Ctx::ScriptDq:
    case Ctx::ScriptSq:
      return jsStringBody(v);
    case Ctx::Tag:
      return std::unexpected(std::string("action inside a tag outside a quoted attribute value"));
    case Ctx::Comment:
      return std::unexpected(std::string("action inside an HTML comment"));
    case Ctx::Style:
      return std::unexpected(std::string("action inside a style element"));
    case Ctx::ScriptTpl:
      return std::unexpected(std::string("action inside a script template literal"));
    case Ctx::ScriptLine:
    case Ctx::ScriptBlock:
      return std::unexpected(std::string("action inside a script comment"));
  }
  return std::unexpected(std::string("unknown context"));
}

}  // namespace

// Fields are looked up by name without the leading dot. On failure the result is an error whose
// partial text ends just before the failing action, which servePage sends as the page.
std::expected<std::string, RenderError> renderPage(std::string_view tpl,
                                                   const std::map<std::string, std::string>& fields) {
  std::string out;
  // The extra 128 bytes only save reallocations; longer values still fit because the string grows.
  out.reserve(tpl.size() + 128);
  Scanner sc;
  size_t i = 0;
  while (i < tpl.size()) {
    size_t open = tpl.find("{{", i);
    size_t stop = open == std::string_view::npos ? tpl.size() : open;
    // Has to run before escapeFor, which asks the scanner for the context at the action. After
    // "<title>" that is Text, after "const T = " it is Script.
    sc.scan(tpl, i, stop);
    out.append(tpl.substr(i, stop - i));
    if (open == std::string_view::npos) break;
    size_t close = tpl.find("}}", open + 2);
    if (close == std::string_view::npos) return std::unexpected(RenderError{"unclosed action", out});
    std::string_view action = tpl.substr(open + 2, close - open - 2);
    while (!action.empty() && action.front() == ' ') action.remove_prefix(1);
    while (!action.empty() && action.back() == ' ') action.remove_suffix(1);
    // Spaces around the action are gone by now, so {{ .App }} and {{.App}} are the same. A lone
    // "." is refused because it names no field.
    if (action.size() < 2 || action.front() != '.')
      return std::unexpected(RenderError{"bad action {{" + std::string(action) + "}}", out});
    auto it = fields.find(std::string(action.substr(1)));
    if (it == fields.end())
      return std::unexpected(RenderError{"no field " + std::string(action.substr(1)), out});
    auto v = escapeFor(sc.ctx(), it->second);
    // Adds the action to the message, so an error tells both the kind of place and the field that
    // was put there.
    if (!v) return std::unexpected(RenderError{v.error() + " {{" + std::string(action) + "}}", out});
    out += *v;
    // Goes on after the closing braces. The inserted value is in out but not in tpl, so a "{{"
    // inside a value is not expanded.
    i = close + 2;
  }
  return out;
}

}  // namespace vh
