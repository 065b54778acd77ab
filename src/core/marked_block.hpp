// A block of whole lines that the program puts into a text file of the
// user's (a shell start file, the session's environment file) between a
// begin and an end marker line. The begin line also says what the file was
// before the block went in, so that taking the block out gives the file back
// byte for byte: a file made for the block goes again when nothing else is in
// it, a line break added before the block goes with it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brivok {

// What the file was before the block went in.
enum class FileWas { Plain, WithoutFinalBreak, Missing };

struct BlockMarkers {
  std::string_view begin, end;  // whole lines, without their line break
};

struct BlockSpan {
  std::size_t begin, end;  // [begin, end) over whole lines, end past the end marker's line break
  std::size_t body;        // where the lines after the begin line start
  FileWas was;
};

// Where the block of `text` lies. None without a begin marker at a line
// start; a begin marker without its end is one line long.
std::optional<BlockSpan> find_marked_block(const std::string& text, const BlockMarkers& m);
// The whole lines between the begin and the end marker line.
std::string marked_block_body(const std::string& text, const BlockSpan& b, const BlockMarkers& m);
// The block: the begin line with its note on what the file was, `body`
// (whole lines), the end line.
std::string marked_block(const BlockMarkers& m, FileWas was, const std::string& body);
// `text` with its block holding `body`: a block there is replaced where it
// stands (what the file was kept), a new one goes at the end. `exists`:
// whether the file is there at all.
std::string with_marked_block(const std::string& text, bool exists, const BlockMarkers& m, const std::string& body);
// `text` without its block, as it was before the block went in; none when
// the file was made for the block and nothing else is in it. The line break
// added before a block goes with it while the block is last.
std::optional<std::string> without_marked_block(const std::string& text, const BlockMarkers& m);

}  // namespace brivok
