#include "core/marked_block.hpp"

namespace brivok {

namespace {

// The begin line's note, after the marker.
constexpr std::string_view kNoteMissing = " (the file was made for it)";
constexpr std::string_view kNoteNoFinalBreak = " (a line break was added before it)";

std::size_t line_end(const std::string& text, std::size_t from) {
  std::size_t lf = text.find('\n', from);
  return lf == std::string::npos ? text.size() : lf + 1;
}

}  // namespace

std::optional<BlockSpan> find_marked_block(const std::string& text, const BlockMarkers& m) {
  std::size_t at = 0;
  for (;;) {
    at = text.find(m.begin, at);
    if (at == std::string::npos) return std::nullopt;
    if (at == 0 || text[at - 1] == '\n') break;
    at += m.begin.size();
  }
  const std::size_t body = line_end(text, at);
  std::string_view note(text);
  note = note.substr(at + m.begin.size(), body - at - m.begin.size());
  if (note.ends_with('\n')) note.remove_suffix(1);
  const FileWas was = note == kNoteMissing         ? FileWas::Missing
                      : note == kNoteNoFinalBreak ? FileWas::WithoutFinalBreak
                                                  : FileWas::Plain;
  for (std::size_t e = body; (e = text.find(m.end, e)) != std::string::npos; e += m.end.size())
    if (text[e - 1] == '\n') return BlockSpan{at, line_end(text, e), body, was};
  return BlockSpan{at, body, body, was};
}

std::string marked_block_body(const std::string& text, const BlockSpan& b, const BlockMarkers& m) {
  if (b.end == b.body) return {};  // no end line
  std::size_t end_line = text.rfind(m.end, b.end - 1);
  return end_line == std::string::npos || end_line < b.body ? std::string() : text.substr(b.body, end_line - b.body);
}

std::string marked_block(const BlockMarkers& m, FileWas was, const std::string& body) {
  const std::string_view note = was == FileWas::Missing             ? kNoteMissing
                                : was == FileWas::WithoutFinalBreak ? kNoteNoFinalBreak
                                                                    : std::string_view();
  return std::string(m.begin) + std::string(note) + "\n" + body + std::string(m.end) + "\n";
}

std::string with_marked_block(const std::string& text, bool exists, const BlockMarkers& m, const std::string& body) {
  if (auto b = find_marked_block(text, m))
    return text.substr(0, b->begin) + marked_block(m, b->was, body) + text.substr(b->end);
  if (!exists) return marked_block(m, FileWas::Missing, body);
  if (text.empty() || text.back() == '\n') return text + marked_block(m, FileWas::Plain, body);
  return text + "\n" + marked_block(m, FileWas::WithoutFinalBreak, body);
}

std::optional<std::string> without_marked_block(const std::string& text, const BlockMarkers& m) {
  auto b = find_marked_block(text, m);
  if (!b) return text;
  std::size_t begin = b->begin;
  if (b->was == FileWas::WithoutFinalBreak && b->end == text.size() && begin > 0 && text[begin - 1] == '\n') --begin;
  std::string out = text.substr(0, begin) + text.substr(b->end);
  if (out.empty() && b->was == FileWas::Missing) return std::nullopt;
  return out;
}

}  // namespace brivok
