// --grep: which lines to keep, by a Perl-compatible regular expression (PCRE2, compiled to
// machine code where it can be) matched against the line's bytes as they are: NUL bytes and
// bytes that are no UTF-8 are bytes like any other.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
struct pcre2_real_match_context_8;
struct pcre2_real_jit_stack_8;

namespace taplog {

class Pattern {
 public:
  // The pattern compiled; nothing, with the library's reason in `error`, if it is no pattern.
  static std::unique_ptr<Pattern> compile(const std::string& text, bool ignore_case,
                                          std::string& error);
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern();

  // One per thread that matches: the library's room for a match.
  class Matcher {
   public:
    explicit Matcher(const Pattern& pattern);
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;
    ~Matcher();
    // Whether the pattern matches somewhere in the line (without its newline). A line the
    // library cannot decide within its limits (backtracking without end) is neither: nothing,
    // with the library's reason in `error`.
    std::optional<bool> matches(std::string_view line, std::string& error);
    // Where the first match in `text` at or after `from` begins (^ and $ at each line's start
    // and end); npos if none, and also npos with `error` set if the library gave up. Finds the
    // lines worth matching in a run of many at once.
    std::size_t find(std::string_view text, std::size_t from, std::string& error);

   private:
    // The library's result: the compiled code first, with a larger stack for it; the
    // interpreter, which keeps its backtracking on the heap, where that stack is not enough.
    int match(std::string_view subject, std::size_t from);
    const Pattern& pattern_;
    pcre2_real_match_data_8* data_;
    pcre2_real_match_context_8* context_;
    pcre2_real_jit_stack_8* stack_ = nullptr;
  };

 private:
  Pattern(pcre2_real_code_8* code, bool jit) : code_(code), jit_(jit) {}
  pcre2_real_code_8* code_;
  bool jit_;
};

}  // namespace taplog
