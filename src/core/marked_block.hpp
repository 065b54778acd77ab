// A block of whole lines that the program puts into a text file of the
// user's (a shell start file, the session's environment file) between a
// begin and an end marker line. The begin line also says what the file was
// before the block went in, so that taking the block out gives the file back
// byte for byte: a file made for the block goes again when nothing else is in
// it, a line break added before the block goes with it.
//
// A block is the program's only when it stands exactly as the program writes
// it: the begin line with one of its notes, a body the caller recognises as
// its own, the end line, each line ended by "\n". Text that only looks like
// one (a marker line alone, a block with lines of the user's in it, CRLF
// lines, a block inside another) is the user's, and is never changed.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brivok {

// What the file was before the block went in.
enum class FileWas { Plain, WithoutFinalBreak, Missing };

struct BlockMarkers {
  std::string_view begin, end;  // whole lines, without their line break
};

// Whether the lines between the marker lines (each with its "\n") are a body
// the program writes, and one the caller is looking for.
using OwnBody = std::function<bool(std::string_view body)>;

struct BlockSpan {
  std::size_t begin, end;  // [begin, end) over whole lines, end past the end marker's line break
  std::size_t body, body_end;  // the lines between the marker lines
  FileWas was;
};

// The program's block in `text` whose body `own` accepts: the last one, as a
// block the program writes goes after what is there. None when there is none.
std::optional<BlockSpan> find_marked_block(const std::string& text, const BlockMarkers& m, const OwnBody& own);
// The whole lines between the begin and the end marker line.
std::string marked_block_body(const std::string& text, const BlockSpan& b);
// The block: the begin line with its note on what the file was, `body`
// (whole lines), the end line.
std::string marked_block(const BlockMarkers& m, FileWas was, const std::string& body);
// `text` with a block holding `body`: the program's block that `replaces`
// accepts is replaced where it stands (what the file was kept), else a new
// one goes at the end. `exists`: whether the file is there at all.
std::string with_marked_block(const std::string& text, bool exists, const BlockMarkers& m, const std::string& body,
                              const OwnBody& replaces);
// `text` without the program's block that `own` accepts, as it was before
// the block went in (the text unchanged when there is none); none when the
// file was made for the block and nothing else is in it. The line break
// added before a block goes with it while the block is last.
std::optional<std::string> without_marked_block(const std::string& text, const BlockMarkers& m, const OwnBody& own);

}  // namespace brivok
