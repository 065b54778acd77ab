/*
 * Finds, writes and removes the program's marked block in a text. find_marked_block tries each
 * line that starts with the begin marker; block_at checks the note after the marker through
 * was_of, takes the first end line, and accepts when `own` accepts the body. The last accepted
 * block wins. with_marked_block replaces it in place or appends a new block whose note records
 * what the file was; without_marked_block removes it and uses that note to restore the earlier
 * text.
 */
#include "core/marked_block.hpp"

namespace brivok {

namespace {

// The begin line's note, after the marker.
constexpr std::string_view kNoteMissing = " (the file was made for it)";
// marked_block writes these notes and was_of reads them back, so editing one changes which
// existing blocks are recognised.
constexpr std::string_view kNoteNoFinalBreak = " (a line break was added before it)";

// Where the line starting at `from` ends, past its "\n"; npos for a last
// line without one.
std::size_t line_end(std::string_view text, std::size_t from) {
  std::size_t lf = text.find('\n', from);
  return lf == std::string_view::npos ? std::string_view::npos : lf + 1;
}

std::optional<FileWas> was_of(std::string_view note) {
  // Any text after the marker other than these notes makes the line not a begin line of the
  // program's.
  if (note.empty()) return FileWas::Plain;
  if (note == kNoteMissing) return FileWas::Missing;
  if (note == kNoteNoFinalBreak) return FileWas::WithoutFinalBreak;
  return std::nullopt;
}

// The block whose begin line starts at `at`, when the lines from there are
// exactly a block of the program's with a body `own` accepts.
std::optional<BlockSpan> block_at(std::string_view text, std::size_t at, const BlockMarkers& m, const OwnBody& own) {
  const std::size_t body = line_end(text, at);
  // A begin line without its "\n" cannot start a block.
  if (body == std::string_view::npos) return std::nullopt;
  // The note lies between the marker and the "\n". With begin "B" and the line "B\n" at 0, body is
  // 2 and the note is substr(1, 0), which is empty, so Plain.
  const auto was = was_of(text.substr(at + m.begin.size(), body - 1 - at - m.begin.size()));
  if (!was) return std::nullopt;
  // The first end line after it closes the block.
  for (std::size_t line = body; line < text.size();) {
    const std::size_t next = line_end(text, line);
    // An end line without "\n" fails the whole block.
    if (next == std::string_view::npos) return std::nullopt;
    // The line is compared without its "\n", so a CRLF end line ("E\r") does not match.
    if (text.substr(line, next - line - 1) == m.end) {
      // Only the first end line is tried; if `own` refuses that body, no later end line is
      // considered.
      if (!own(text.substr(body, line - body))) return std::nullopt;
      return BlockSpan{at, next, body, line, *was};
    }
    line = next;
  }
  return std::nullopt;
}

}  // namespace

std::optional<BlockSpan> find_marked_block(const std::string& text, const BlockMarkers& m, const OwnBody& own) {
  std::optional<BlockSpan> last;
  // Each occurrence at a line start is tried, and ++at steps past it to find the next.
  for (std::size_t at = 0; (at = text.find(m.begin, at)) != std::string::npos; ++at)
    if (at == 0 || text[at - 1] == '\n')
      if (auto b = block_at(text, at, m, own)) last = b;
  return last;
}

std::string marked_block_body(const std::string& text, const BlockSpan& b) {
  return text.substr(b.body, b.body_end - b.body);
}

std::string marked_block(const BlockMarkers& m, FileWas was, const std::string& body) {
  const std::string_view note = was == FileWas::Missing             ? kNoteMissing
                                : was == FileWas::WithoutFinalBreak ? kNoteNoFinalBreak
                                                                    : std::string_view();
  return std::string(m.begin) + std::string(note) + "\n" + body + std::string(m.end) + "\n";
}

std::string with_marked_block(const std::string& text, bool exists, const BlockMarkers& m, const std::string& body,
                              const OwnBody& replaces) {
  // The old note is kept, so a later removal still restores the file as it was before the first
  // block went in.
  if (auto b = find_marked_block(text, m, replaces))
    return text.substr(0, b->begin) + marked_block(m, b->was, body) + text.substr(b->end);
  // For a missing file, `text` is ignored and the block alone is the content.
  if (!exists) return marked_block(m, FileWas::Missing, body);
  if (text.empty() || text.back() == '\n') return text + marked_block(m, FileWas::Plain, body);
  // For "x", the result is "x\n" followed by the block with the note for WithoutFinalBreak.
  return text + "\n" + marked_block(m, FileWas::WithoutFinalBreak, body);
}

std::optional<std::string> without_marked_block(const std::string& text, const BlockMarkers& m, const OwnBody& own) {
  auto b = find_marked_block(text, m, own);
  if (!b) return text;
  std::size_t begin = b->begin;
  // The added "\n" goes only while the block is last. For example, "x\n" followed by such a block
  // gives "x" back.
  if (b->was == FileWas::WithoutFinalBreak && b->end == text.size() && begin > 0 && text[begin - 1] == '\n') --begin;
  std::string out = text.substr(0, begin) + text.substr(b->end);
  // None tells the caller the file held only the block it was made for.
  if (out.empty() && b->was == FileWas::Missing) return std::nullopt;
  return out;
}

}  // namespace brivok
