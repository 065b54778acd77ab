/*
 * Turns the calling thread's stack into text. backtrace_text collects up to 64 return addresses,
 * skips those before an optional faulting address, and hands each one to describe_frame.
 * describe_frame finds the frame's module with dladdr1, turns the address into the module's
 * link-time address, and looks it up in the module's own symbol tables through ModuleFile.
 * dladdr's nearest dynamic symbol is the fallback. One ModuleFile is shared by all frames of a
 * call, so consecutive frames from one module reuse one mapping.
 */
#include "core/backtrace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brivok {

namespace {

// When backtrace fills all 64 slots, the text ends with "..." because deeper frames may be cut
// off.
constexpr int kMaxFrames = 64;
// function_at refuses files of the other ELF class, so the ElfW structures laid over the mapping
// match the file's layout.
constexpr unsigned char kElfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

// A module's file, mapped to read its symbol tables. Only system calls and
// reads of the mapping: usable from a crash handler.
class ModuleFile {
 public:
  ModuleFile() = default;
  ModuleFile(const ModuleFile&) = delete;
  ModuleFile& operator=(const ModuleFile&) = delete;
  ~ModuleFile() { unmap(); }

  // Maps `path` unless it is the file mapped already.
  void open(const char* path) {
    // path_ is set before the open below, so a path whose open or mapping failed is not retried
    // either, until another path comes.
    if (std::strncmp(path_, path, sizeof path_) == 0) return;
    unmap();
    std::snprintf(path_, sizeof path_, "%s", path);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // Only regular files larger than an ELF header are mapped; otherwise data_ stays null and
    // function_at finds nothing.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
      // The mapping stays valid after the descriptor is closed below.
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const unsigned char*>(p);
        size_ = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
  }

  // The function that holds the link-time address `value`: its name and
  // start, from the full symbol table, else from the dynamic one.
  const char* function_at(ElfW(Addr) value, ElfW(Addr)* start) const {
    // The magic, class and section-header size are checked before any offset in the header is
    // trusted.
    const auto* eh = header<ElfW(Ehdr)>(0);
    if (!eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != kElfClass ||
        eh->e_shentsize != sizeof(ElfW(Shdr)))
      return nullptr;
    // The full table is searched first, then the dynamic one; the first match wins.
    for (ElfW(Word) wanted : {SHT_SYMTAB, SHT_DYNSYM}) {
      for (unsigned i = 0; i < eh->e_shnum; ++i) {
        const auto* sh = header<ElfW(Shdr)>(eh->e_shoff + i * sizeof(ElfW(Shdr)));
        // sh_link is the index of the table's string section, so it must be a valid section index.
        if (!sh || sh->sh_type != wanted || sh->sh_entsize != sizeof(ElfW(Sym)) || sh->sh_link >= eh->e_shnum) continue;
        const auto* strings = header<ElfW(Shdr)>(eh->e_shoff + sh->sh_link * sizeof(ElfW(Shdr)));
        if (!strings || !within(sh->sh_offset, sh->sh_size) || !within(strings->sh_offset, strings->sh_size)) continue;
        if (const char* name = search(sh, strings, value, start)) return name;
      }
    }
    return nullptr;
  }

 private:
  // Written as a subtraction so that offset + length cannot overflow. With size_ 100, offset 90
  // and length 20, the check is 20 <= 10, which fails.
  bool within(std::uint64_t offset, std::uint64_t length) const {
    return data_ && offset <= size_ && length <= size_ - offset;
  }
  template <class T>
  const T* header(std::uint64_t offset) const {
    return within(offset, sizeof(T)) ? reinterpret_cast<const T*>(data_ + offset) : nullptr;
  }

  const char* search(const ElfW(Shdr)* table, const ElfW(Shdr)* strings, ElfW(Addr) value, ElfW(Addr)* start) const {
    const auto* syms = reinterpret_cast<const ElfW(Sym)*>(data_ + table->sh_offset);
    const char* names = reinterpret_cast<const char*>(data_ + strings->sh_offset);
    const size_t count = table->sh_size / sizeof(ElfW(Sym));
    for (size_t i = 0; i < count; ++i) {
      const ElfW(Sym)& s = syms[i];
      const int type = s.st_info & 0xf;
      // Only functions and IFUNCs defined in this module, starting at or below the address, are
      // candidates.
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF || s.st_value > value) continue;
      // A symbol holds the address when it lies inside [st_value, st_value + size), and a
      // zero-size symbol holds only its start. With st_value 0x1000 and size 0x40, 0x1030 matches
      // and 0x1040 does not. The scan returns the first match.
      if (value - s.st_value >= (s.st_size ? s.st_size : 1) || s.st_name >= strings->sh_size) continue;
      // The name must end inside its table.
      if (!std::memchr(names + s.st_name, '\0', strings->sh_size - s.st_name)) continue;
      *start = s.st_value;
      // The name points into the mapping, so it stays usable only until the next open of another
      // path or destruction.
      return names + s.st_name;
    }
    return nullptr;
  }

  void unmap() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
    // Clearing path_ lets a later open of the same path map it again.
    path_[0] = '\0';
  }

  char path_[4096] = {};
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// One frame's line. `exact`: `pc` is the instruction itself (the faulting
// one), not a return address, which points after its call.
void describe_frame(std::string& out, int index, const void* pc, bool exact, ModuleFile& file) {
  char line[1536];
  Dl_info info{};
  link_map* map = nullptr;
  // RTLD_DL_LINKMAP yields the module's link_map, whose l_addr is its load offset. Without it,
  // only the index and the raw address are printed.
  if (!::dladdr1(pc, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map) {
    std::snprintf(line, sizeof line, "#%d %p\n", index, pc);
    out += line;
    return;
  }
  // The program itself has no name in its link map.
  char self[4096];
  const bool program = !map->l_name || !map->l_name[0];
  const char* module = map->l_name;
  if (program) {
    // readlink does not add a NUL; one byte is kept for it. On failure (n = -1), the buffer is
    // terminated at 0 and "<program>" is shown.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    module = n > 0 ? self : "<program>";
  }
  const auto address = reinterpret_cast<ElfW(Addr)>(pc);
  // Symbol tables hold link-time addresses. With l_addr 0x7f0000000000 and pc 0x7f0000001234, the
  // link-time address is 0x1234.
  const ElfW(Addr) linked = address - map->l_addr;
  file.open(program ? "/proc/self/exe" : map->l_name);
  ElfW(Addr) start = 0;
  // A return address points after its call, so 1 is subtracted to land inside the calling function
  // even when the call is its last instruction.
  const char* name = file.function_at(exact ? linked : linked - 1, &start);
  ElfW(Addr) offset = linked - start;
  // The fallback offset is taken from run-time addresses, since dli_saddr is one.
  if (!name && info.dli_sname) {
    name = info.dli_sname;
    offset = address - reinterpret_cast<ElfW(Addr)>(info.dli_saddr);
  }
  char* readable = nullptr;
  if (name) {
    int status = 0;
    // __cxa_demangle returns null for names that are not mangled, such as C names; the raw name is
    // printed then.
    readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  }
  if (name)
    std::snprintf(line, sizeof line, "#%d %p %s+0x%" PRIxPTR " (%s+0x%" PRIxPTR ")\n", index, pc,
                  readable ? readable : name, static_cast<std::uintptr_t>(offset), module,
                  static_cast<std::uintptr_t>(linked));
  else
    std::snprintf(line, sizeof line, "#%d %p ?? (%s+0x%" PRIxPTR ")\n", index, pc, module,
                  static_cast<std::uintptr_t>(linked));
  // The buffer from __cxa_demangle is malloc'd; free(nullptr) is harmless when demangling failed.
  std::free(readable);
  out += line;
}

}  // namespace

void prepare_backtrace() {
  // Only the side effect of the first backtrace call matters; its frame is discarded.
  void* frame[1];
  (void)::backtrace(frame, 1);
}

std::string backtrace_text(const void* from) {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  // Frame 0 is backtrace_text itself, so it is skipped by default.
  int first = 1;  // this function
  if (from) {
    for (int i = 0; i < n; ++i) {
      // Frames are matched by exact address. If `from` is not found, first stays 1.
      if (frames[i] == from) {
        first = i;
        break;
      }
    }
  }
  std::string out;
  ModuleFile file;
  // Frames are renumbered from 0, and only the frame equal to `from` is looked up without the
  // minus one.
  for (int i = first; i < n; ++i) describe_frame(out, i - first, frames[i], frames[i] == from, file);
  if (n == kMaxFrames) out += "...\n";
  return out;
}

}  // namespace brivok
