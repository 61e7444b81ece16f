// The cpu back end's translation of a kernel source (.cu): what nvcc accepts and the host compiler
// cannot parse becomes C++ against our <cuda_runtime.h>, token by token, with every line where
// it was, so that messages, __LINE__, __FILE__ and assert name the user's file and lines.
//
//   translate INPUT OUTPUT [NAME]     NAME: the file name messages give (default: INPUT)
//
// - kernel<<<grid, block[, bytes[, stream]]>>>(args) becomes a call of a lambda that launches
//   the kernel as cudaLaunchKernelEx does, with a call of the kernel a template argument;
// - cudaLaunchKernelEx(&config, k<int, 128>, ...): the template-id is parenthesised, so that the
//   launch macro does not split it at its comma;
// - extern __shared__ T name[]; becomes a pointer to the launch's dynamic shared memory (at
//   namespace scope, every later use of the name becomes the expression that gives it);
// - static __shared__ (or __shared__ static) loses its static, which __shared__ already gives;
// - a namespace-scope __device__ or __constant__ variable gets CPU_RUNTIME_SYMBOL(name) after
//   its declaration's semicolon.
// Comments, literals and preprocessor lines stay as they are, except that a launch in a #define
// body is translated too. What it cannot translate is refused with FILE:LINE: error: ..., status 1,
// and so is what a header that the source includes by a quoted name from its own folder holds
// that would need the translation (headers are compiled as they are).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

enum class Kind { kSpace, kNewline, kComment, kIdent, kNumber, kLiteral, kPunct };

struct Token {
  Kind kind;
  size_t begin, end;
  int line;
  long directive;  // the index of the '#' that starts its preprocessor line; -1 in code
};

const size_t npos = std::string::npos;

bool ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// Longest first; the rest are single characters.
const char* const kPuncts[] = {"<<<", ">>>", "<<=", ">>=", "...", "::", "->", "<<",
                               ">>",  "<=",  ">=",  "==",  "!=",  "&&", "||", "##"};

class Lexer {
 public:
  explicit Lexer(const std::string& s) : s_(s) {}

  std::vector<Token> run() {
    std::vector<Token> tokens;
    bool line_start = true;
    long directive = -1;
    while (p_ < s_.size()) {
      const size_t begin = p_;
      const int line = line_;
      const Kind kind = next();
      Token t{kind, begin, p_, line, directive};
      if (kind == Kind::kNewline) {
        t.directive = -1;
        directive = -1;
        line_start = true;
      } else if (kind != Kind::kSpace && kind != Kind::kComment) {
        if (line_start && directive < 0 && s_.compare(begin, p_ - begin, "#") == 0) {
          directive = static_cast<long>(tokens.size());
          t.directive = directive;
        }
        line_start = false;
      }
      tokens.push_back(t);
    }
    return tokens;
  }

 private:
  char at(size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

  void advance(size_t n) {
    for (size_t k = 0; k < n && p_ < s_.size(); ++k) line_ += s_[p_++] == '\n';
  }

  Kind next() {
    const char c = s_[p_];
    if (c == '\n') return advance(1), Kind::kNewline;
    if (c == '\\' && at(p_ + 1) == '\n') return advance(2), Kind::kSpace;  // a line splice
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      while (p_ < s_.size() && std::strchr(" \t\r\f\v", s_[p_]) != nullptr) advance(1);
      return Kind::kSpace;
    }
    if (c == '/' && at(p_ + 1) == '/') {
      while (p_ < s_.size() && !(s_[p_] == '\n' && at(p_ - 1) != '\\')) advance(1);
      return Kind::kComment;
    }
    if (c == '/' && at(p_ + 1) == '*') {
      const size_t close = s_.find("*/", p_ + 2);
      advance(close == npos ? s_.size() - p_ : close + 2 - p_);
      return Kind::kComment;
    }
    if (ident_char(c) && !std::isdigit(static_cast<unsigned char>(c))) {
      size_t e = p_;
      while (e < s_.size() && ident_char(s_[e])) ++e;
      const std::string word = s_.substr(p_, e - p_);
      if (at(e) == '"' &&
          (word == "R" || word == "LR" || word == "uR" || word == "UR" || word == "u8R")) {
        advance(e - p_);
        return raw_string();
      }
      if ((at(e) == '"' || at(e) == '\'') &&
          (word == "L" || word == "u" || word == "U" || word == "u8")) {
        advance(e - p_);
        return quoted();
      }
      advance(e - p_);
      return Kind::kIdent;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && std::isdigit(static_cast<unsigned char>(at(p_ + 1))))) {
      size_t e = p_ + 1;
      while (e < s_.size() &&
             (ident_char(s_[e]) || s_[e] == '.' || s_[e] == '\'' ||
              ((s_[e] == '+' || s_[e] == '-') && std::strchr("eEpP", s_[e - 1]) != nullptr))) {
        ++e;
      }
      advance(e - p_);
      return Kind::kNumber;
    }
    if (c == '"' || c == '\'') return quoted();
    for (const char* punct : kPuncts) {
      if (s_.compare(p_, std::strlen(punct), punct) == 0) {
        advance(std::strlen(punct));
        return Kind::kPunct;
      }
    }
    advance(1);
    return Kind::kPunct;
  }

  Kind quoted() {
    const char quote = s_[p_];
    advance(1);
    while (p_ < s_.size() && s_[p_] != quote && s_[p_] != '\n') advance(s_[p_] == '\\' ? 2 : 1);
    if (p_ < s_.size() && s_[p_] == quote) advance(1);
    return Kind::kLiteral;
  }

  Kind raw_string() {
    const size_t open = s_.find('(', p_);
    if (open == npos) return advance(s_.size() - p_), Kind::kLiteral;
    const std::string close = ")" + s_.substr(p_ + 1, open - p_ - 1) + "\"";
    const size_t end = s_.find(close, open);
    advance(end == npos ? s_.size() - p_ : end + close.size() - p_);
    return Kind::kLiteral;
  }

  const std::string& s_;
  size_t p_ = 0;
  int line_ = 1;
};

std::string quoted_name(const std::string& name) {
  std::string q = "\"";
  for (char c : name) q += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  return q + "\"";
}

struct Refusal {
  int line;
  std::string message;
  std::string file;  // the header it is in; empty for the source
};

// A launch, extern __shared__ or static __shared__ in the header at `path` (named `shown` in the
// message), which the compiler would refuse with messages that do not say why: refused here with
// one line that does.
void check_header(const std::string& path, const std::string& shown) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;  // not in the source's folder: the compiler finds it, or says it cannot
  std::ostringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  const std::vector<Token> t = Lexer(s).run();
  const auto is = [&](size_t i, const char* word) {
    return t[i].kind != Kind::kLiteral && t[i].kind != Kind::kComment &&
           s.compare(t[i].begin, t[i].end - t[i].begin, word) == 0;
  };
  const auto refuse = [&](size_t i, const std::string& what, const std::string& instead) {
    throw Refusal{t[i].line,
                  what + " in an included header is not translated by the cpu back end: " + instead,
                  shown};
  };
  size_t before = npos;  // the previous token that is not const or volatile
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind == Kind::kSpace || t[i].kind == Kind::kNewline || t[i].kind == Kind::kComment) {
      continue;
    }
    if (is(i, "<<<")) refuse(i, "a <<<...>>> launch", "launch the kernel from the .cu");
    if (is(i, "__shared__") && before != npos && is(before, "extern")) {
      refuse(i, "extern __shared__", "declare it in the .cu, or use DYNAMIC_SHARED(type, name)");
    }
    if (is(i, "__shared__") && before != npos && is(before, "static")) {
      refuse(i, "static __shared__", "write __shared__ without static");
    }
    if (!is(i, "const") && !is(i, "volatile")) before = i;
  }
}

struct Edit {
  size_t begin, end;
  std::string text;
};

class Translator {
 public:
  // `folder`: where the source lies; `shown`: the folder its messages name.
  Translator(const std::string& source, std::filesystem::path folder, std::filesystem::path shown)
      : s_(source), t_(Lexer(source).run()), folder_(std::move(folder)), shown_(std::move(shown)) {}

  // The translated text, or throws a Refusal.
  std::string run() {
    for (size_t i = 0; i < t_.size(); ++i) {
      if (t_[i].kind != Kind::kPunct) continue;
      if (t_[i].directive < 0 && is(i, "<<<")) launch(i);
      if (t_[i].directive == static_cast<long>(i)) directive(i);
    }
    scopes();
    std::sort(edits_.begin(), edits_.end(),
              [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
    std::string out;
    size_t at = 0;
    for (const Edit& e : edits_) {
      out.append(s_, at, e.begin - at);
      out += e.text;
      at = e.end;
    }
    out.append(s_, at, npos);
    return out;
  }

 private:
  std::string text(size_t i) const { return s_.substr(t_[i].begin, t_[i].end - t_[i].begin); }
  bool is(size_t i, const char* s) const {
    return i < t_.size() && s_.compare(t_[i].begin, t_[i].end - t_[i].begin, s) == 0 &&
           t_[i].kind != Kind::kLiteral && t_[i].kind != Kind::kComment;
  }
  bool significant(size_t i) const {
    return t_[i].kind != Kind::kSpace && t_[i].kind != Kind::kNewline &&
           t_[i].kind != Kind::kComment;
  }

  // The next (or previous) significant token of region `r` (a preprocessor line, named by its
  // '#', or -1 for code, where preprocessor lines are passed over), or npos.
  size_t next(size_t i, long r) const {
    while (++i < t_.size()) {
      if (outside(i, r)) return npos;
      if (t_[i].directive == r && significant(i)) return i;
    }
    return npos;
  }
  size_t prev(size_t i, long r) const {
    while (i != npos && i-- > 0) {
      if (outside(i, r)) return npos;
      if (t_[i].directive == r && significant(i)) return i;
    }
    return npos;
  }
  bool outside(size_t i, long r) const {
    return r >= 0 && (t_[i].kind == Kind::kNewline || t_[i].directive != r);
  }

  [[noreturn]] void refuse(size_t i, const std::string& message) const {
    throw Refusal{t_[i].line, message, {}};
  }

  // The line breaks in [begin, end), as the text there must keep them: its lines stay where
  // they were, and those of a directive stay one logical line.
  std::string breaks(size_t begin, size_t end, bool spliced) const {
    std::string b;
    for (size_t k = begin; k < end; ++k) {
      if (s_[k] == '\n') b += spliced ? " \\\n" : "\n";
    }
    return b;
  }

  // Replaces tokens first..last of region r, keeping their line breaks.
  void replace(size_t first, size_t last, const std::string& with, long r) {
    for (size_t k = first; k <= last; ++k) {
      if (t_[k].directive != r) {
        refuse(k,
               "a preprocessor line inside the kernel name or between >>> and ( of a "
               "<<<...>>> launch is not supported by the cpu back end");
      }
    }
    const size_t begin = t_[first].begin, end = t_[last].end;
    edits_.push_back({begin, end, with + breaks(begin, end, r >= 0)});
  }

  // How many template argument lists the token at i may close: >, >> or >>>.
  int closes_angles(size_t i) const {
    return is(i, ">") ? 1 : is(i, ">>") ? 2 : is(i, ">>>") ? 3 : 0;
  }

  // The bracket that closes the one at i, counting (), [] and {}; npos if none.
  size_t close_bracket(size_t i, long r) const {
    int depth = 0;
    for (size_t k = i; k != npos; k = next(k, r)) {
      if (is(k, "(") || is(k, "[") || is(k, "{")) ++depth;
      if ((is(k, ")") || is(k, "]") || is(k, "}")) && --depth == 0) return k;
    }
    return npos;
  }

  // The start of the id-expression that ends at `last`: a name, qualified or not, with template
  // arguments or not; npos if it is none.
  size_t id_expression_start(size_t last, long r) const {
    size_t k = last;
    for (;;) {
      if (k != npos && closes_angles(k) > 0) {
        int depth = 0;
        for (; k != npos; k = prev(k, r)) {
          depth += closes_angles(k);
          if (is(k, "<") && --depth == 0) break;
          if (is(k, ";") || is(k, "{") || is(k, "}")) return npos;
        }
        if (k == npos) return npos;
        k = prev(k, r);
      }
      if (k == npos || t_[k].kind != Kind::kIdent) return npos;
      size_t start = k;
      size_t before = prev(k, r);
      if (before != npos && is(before, "template")) {
        start = before;
        before = prev(before, r);
      }
      if (before == npos || !is(before, "::")) return start;
      k = prev(before, r);
      if (k == npos || !(t_[k].kind == Kind::kIdent || closes_angles(k) > 0)) return before;
    }
  }

  // Tokens first..last of region r as one spelling: spaced where two words would run together
  // and after commas, without comments or line breaks.
  std::string joined(size_t first, size_t last, long r) const {
    std::string name;
    for (size_t k = first; k != npos && k <= last; k = next(k, r)) {
      if (!name.empty() && (t_[k].kind == Kind::kIdent || t_[k].kind == Kind::kNumber) &&
          ident_char(name.back())) {
        name += ' ';
      }
      if (!name.empty() && name.back() == ',') name += ' ';
      name += text(k);
    }
    return name;
  }

  // The name string a launch reports: in a macro body where the kernel is a parameter, its
  // argument's spelling.
  std::string name_literal(const std::string& name, long r) const {
    if (r >= 0) {
      for (const std::string& p : macro_params(r)) {
        if (p == name) return "#" + name;
      }
    }
    return quoted_name(name);
  }

  // The parameters of the function-like macro that the directive at d defines.
  std::vector<std::string> macro_params(long d) const {
    std::vector<std::string> params;
    const size_t kw = next(static_cast<size_t>(d), d);
    const size_t name = kw == npos ? npos : next(kw, d);
    if (name == npos || !is(kw, "define") || name + 1 >= t_.size() || !is(name + 1, "(")) {
      return params;
    }
    for (size_t k = name + 1; k != npos && !is(k, ")"); k = next(k, d)) {
      if (t_[k].kind == Kind::kIdent) params.push_back(text(k));
    }
    return params;
  }

  // k<<<config>>>(args): see the top of this file. The launch is an expression of type void.
  void launch(size_t open) {
    const long r = t_[open].directive;
    const size_t before = prev(open, r);
    const size_t start = before == npos ? npos : id_expression_start(before, r);
    if (start == npos) {
      refuse(open,
             "a <<<...>>> launch needs the kernel's name (plain, qualified or a template "
             "specialisation) before <<<; launch a kernel through a pointer with "
             "cudaLaunchKernelEx on the cpu back end");
    }
    // The >>> that closes the configuration, at bracket depth 0, and the commas between its values.
    int depth = 0, commas = 0;
    size_t close = npos;
    for (size_t k = next(open, r); k != npos && depth >= 0; k = next(k, r)) {
      if (depth == 0 && is(k, ">>>")) {
        close = k;
        break;
      }
      if (depth == 0 && (is(k, ";") || is(k, "<<<"))) break;
      if (is(k, "(") || is(k, "[") || is(k, "{")) ++depth;
      if (is(k, ")") || is(k, "]") || is(k, "}")) --depth;
      if (depth == 0 && is(k, ",")) ++commas;
    }
    if (close == npos) refuse(open, "this <<< launch configuration has no matching >>>");
    if (close == next(open, r) || commas < 1 || commas > 3) {
      refuse(open,
             "a launch configuration takes 2 to 4 values: <<<grid, block[, shared bytes[, "
             "stream]]>>>");
    }
    const size_t paren = next(close, r);
    if (paren == npos || !is(paren, "(")) {
      refuse(close,
             "a <<<...>>> launch configuration must be followed by the kernel's "
             "arguments in parentheses");
    }
    const size_t end = close_bracket(paren, r);
    if (end == npos) refuse(paren, "the arguments of this <<<...>>> launch are not closed");
    const std::string kernel = joined(start, before, r);
    replace(start, open,
            "[](const cudaLaunchConfig_t& cpu_runtime_config_, auto&&... cpu_runtime_args_) { "
            "static constexpr auto cpu_runtime_call_ = [](const auto&... cpu_runtime_p_) { " +
                kernel +
                "(cpu_runtime_p_...); }; ::cpu_runtime::detail::launch<&cpu_runtime_call_>(" +
                name_literal(kernel, r) +
                ", &cpu_runtime_config_, ::std::forward<decltype(cpu_runtime_args_)>("
                "cpu_runtime_args_)...); }(::cpu_runtime::detail::chevron_config(",
            r);
    const bool no_args = next(paren, r) == end;
    replace(close, paren, no_args ? ")" : "), ", r);
    null_arguments(paren, end, r);
  }

  // An argument that is just 0 or NULL is a null pointer constant, which stays one only as the
  // parameter's own type: it goes as a value that converts to any pointer or number.
  void null_arguments(size_t paren, size_t end, long r) {
    size_t arg_start = next(paren, r);
    int depth = 0;
    for (size_t k = arg_start; k != npos && k <= end; k = next(k, r)) {
      if (depth == 0 && (is(k, ",") || k == end)) {
        if (arg_start != k && next(arg_start, r) == k &&
            (is(arg_start, "0") || is(arg_start, "NULL"))) {
          edits_.push_back(
              {t_[arg_start].begin, t_[arg_start].end, "::cpu_runtime::detail::NullOrZero{}"});
        }
        arg_start = next(k, r);
        continue;
      }
      if (is(k, "(") || is(k, "[") || is(k, "{")) ++depth;
      if (is(k, ")") || is(k, "]") || is(k, "}")) --depth;
    }
  }

  // cudaLaunchKernelEx(&config, k<int, 128>, ...): the launch macro would split k's template
  // arguments at their comma, so the kernel goes in parentheses.
  void launch_kernel_ex(size_t i, long r) {
    const size_t open = next(i, r);
    if (open == npos || !is(open, "(")) return;
    int depth = 0;
    size_t k = open;
    for (; k != npos; k = next(k, r)) {
      if (is(k, "(") || is(k, "[") || is(k, "{")) ++depth;
      if (is(k, ")") || is(k, "]") || is(k, "}")) --depth;
      if (depth == 1 && is(k, ",")) break;
      if (depth == 0) return;
    }
    const size_t start = k == npos ? npos : next(k, r);
    size_t last = start;
    if (last != npos && is(last, "::")) last = next(last, r);
    while (last != npos && t_[last].kind == Kind::kIdent) {
      const size_t after = next(last, r);
      if (after == npos || !is(after, "::")) break;
      last = next(after, r);
    }
    if (last == npos || t_[last].kind != Kind::kIdent) return;
    const size_t angle = next(last, r);
    if (angle == npos || !is(angle, "<")) return;
    int angles = 0;
    for (k = angle; k != npos; k = next(k, r)) {
      if (is(k, "(")) k = close_bracket(k, r);
      if (k == npos) return;
      if (is(k, "<")) ++angles;
      angles -= closes_angles(k);
      if (angles <= 0) break;
    }
    const size_t after = k == npos ? npos : next(k, r);
    if (after == npos || !(is(after, ",") || is(after, ")"))) return;
    edits_.push_back({t_[start].begin, t_[start].begin, "("});
    edits_.push_back({t_[k].end, t_[k].end, ")"});
  }

  void directive(size_t hash) {
    const long r = static_cast<long>(hash);
    const size_t kw = next(hash, r);
    if (kw != npos && is(kw, "include")) {
      const size_t file = next(kw, r);
      if (file != npos && t_[file].kind == Kind::kLiteral && s_[t_[file].begin] == '"') {
        const std::string header = text(file).substr(1, text(file).size() - 2);
        check_header((folder_ / header).string(), (shown_ / header).string());
      }
      return;
    }
    if (kw == npos || !is(kw, "define")) return;
    for (size_t k = next(kw, r); k != npos; k = next(k, r)) {
      if (is(k, "<<<")) launch(k);
      if (is(k, "cudaLaunchKernelEx")) launch_kernel_ex(k, r);
    }
  }

  // What code at namespace scope declares (and cudaLaunchKernelEx calls in code): one pass over
  // the code's tokens, knowing for each brace whether it opens a namespace.
  void scopes() {
    std::vector<bool> namespaces;  // per open brace
    const auto at_namespace_scope = [&] {
      for (bool n : namespaces) {
        if (!n) return false;
      }
      return true;
    };
    size_t statement = npos;  // the first token of the statement at namespace scope
    for (size_t k = next(npos, -1); k != npos; k = next(k, -1)) {
      if (is(k, "cudaLaunchKernelEx")) launch_kernel_ex(k, -1);
      file_shared_use(k);
      static_shared(k);
      if (is(k, "extern")) {
        const size_t after = shared_declaration(k, at_namespace_scope());
        if (after != npos) {
          k = after;
          statement = npos;
          continue;
        }
      }
      if (at_namespace_scope() && statement == npos) {
        statement = k;
        const size_t after = device_variable(k);
        if (after != npos) {
          k = after;
          statement = npos;
          continue;
        }
      }
      if (is(k, "{")) {
        const size_t second = statement == npos ? npos : next(statement, -1);
        const bool ns =
            at_namespace_scope() && statement != npos &&
            (is(statement, "namespace") || (is(statement, "inline") && is(second, "namespace")) ||
             (is(statement, "extern") && second != npos && t_[second].kind == Kind::kLiteral));
        namespaces.push_back(ns);
        statement = npos;
      } else if (is(k, "}")) {
        if (!namespaces.empty()) namespaces.pop_back();
        statement = npos;
      } else if (is(k, ";")) {
        statement = npos;
      }
    }
  }

  // The first of `stops` at bracket depth 0 from k, or npos.
  size_t find_at_depth_zero(size_t k, const std::vector<const char*>& stops) const {
    int depth = 0;
    for (; k != npos; k = next(k, -1)) {
      if (depth == 0) {
        for (const char* s : stops) {
          if (is(k, s)) return k;
        }
      }
      if (is(k, "(") || is(k, "[") || is(k, "{")) ++depth;
      if (is(k, ")") || is(k, "]") || is(k, "}")) --depth;
      if (depth < 0) break;
    }
    return npos;
  }

  // Skips attribute-like specifiers that carry parentheses: __align__(n), alignas(n),
  // __attribute__((...)), __launch_bounds__(...).
  size_t skip_specifier(size_t k) const {
    if (!(is(k, "__align__") || is(k, "alignas") || is(k, "__attribute__") ||
          is(k, "__launch_bounds__") || is(k, "__declspec"))) {
      return k;
    }
    const size_t paren = next(k, -1);
    return paren != npos && is(paren, "(") ? close_bracket(paren, -1) : k;
  }

  // extern __shared__ T name[]; at k ("extern"): the block's dynamic shared memory. Returns the
  // declaration's semicolon, or npos if k starts no such declaration.
  size_t shared_declaration(size_t k, bool namespace_scope) {
    const size_t semicolon = find_at_depth_zero(k, {";", "{", "}"});
    if (semicolon == npos || !is(semicolon, ";")) return npos;
    std::string align = "0";
    bool shared = false;
    std::vector<size_t> rest;
    for (size_t j = next(k, -1); j != semicolon; j = next(j, -1)) {
      if (is(j, "__shared__")) {
        shared = true;
      } else if (is(j, "__align__") || is(j, "alignas")) {
        const size_t paren = next(j, -1);
        const size_t closing = close_bracket(paren, -1);
        if (paren == npos || closing == npos) return npos;
        align = joined(next(paren, -1), prev(closing, -1), -1);
        j = closing;
      } else {
        rest.push_back(j);
      }
    }
    if (!shared) return npos;
    const size_t n = rest.size();
    if (n < 4 || !is(rest[n - 2], "[") || !is(rest[n - 1], "]") ||
        t_[rest[n - 3]].kind != Kind::kIdent) {
      refuse(k,
             "extern __shared__ declares one unsized array on the cpu back end: "
             "extern __shared__ T name[];");
    }
    const std::string type = joined(rest[0], rest[n - 4], -1);
    const std::string name = text(rest[n - 3]);
    const std::string memory =
        "::cpu_runtime::detail::dynamic_shared<" + type + ", " + align + ">()";
    if (namespace_scope) {
      // A pointer at namespace scope would be set once, for one thread: the declaration goes,
      // and each later use of the name becomes the expression.
      file_shared_.push_back({name, "(" + memory + ")"});
      replace(k, semicolon, "", -1);
    } else {
      replace(k, semicolon, type + "* const " + name + " = " + memory + ";", -1);
    }
    return semicolon;
  }

  // static __shared__ T x; at k ("static" or "__shared__", with const or volatile between):
  // __shared__ is `static thread_local` here, so the program's own static goes, blanked to keep
  // the line's columns.
  void static_shared(size_t k) {
    size_t j = k;
    do {
      j = next(j, -1);
    } while (j != npos && (is(j, "const") || is(j, "volatile")));
    if (j == npos) return;
    size_t word = npos;
    if (is(k, "static") && is(j, "__shared__")) word = k;
    if (is(k, "__shared__") && is(j, "static")) word = j;
    if (word != npos) edits_.push_back({t_[word].begin, t_[word].end, "      "});
  }

  // A use of a namespace-scope extern __shared__ array by its name (not a member's).
  void file_shared_use(size_t k) {
    if (t_[k].kind != Kind::kIdent) return;
    const size_t before = prev(k, -1);
    if (before != npos && (is(before, ".") || is(before, "->") || is(before, "::"))) return;
    for (const auto& [name, memory] : file_shared_) {
      if (text(k) == name) edits_.push_back({t_[k].begin, t_[k].end, memory});
    }
  }

  // A __device__ or __constant__ variable declared at namespace scope from k: appends
  // CPU_RUNTIME_SYMBOL(name) to its declaration's line. Returns its semicolon, or npos if k
  // starts no such declaration (a function, say).
  size_t device_variable(size_t k) {
    bool device = false, external = false;
    size_t name = npos;
    int angles = 0;
    size_t j = k;
    for (; j != npos; j = next(j, -1)) {
      j = skip_specifier(j);
      if (is(j, "__device__") || is(j, "__constant__")) device = true;
      if (is(j, "extern") || is(j, "typedef") || is(j, "using") || is(j, "template") ||
          is(j, "struct") || is(j, "class") || is(j, "union") || is(j, "enum")) {
        external = true;
      }
      if (is(j, "<")) ++angles;
      angles -= closes_angles(j);
      if (angles > 0) continue;
      if (is(j, "(") || is(j, ";") || is(j, "=") || is(j, "[") || is(j, "{") || is(j, ",") ||
          is(j, "}")) {
        break;
      }
      if (t_[j].kind == Kind::kIdent) name = j;
    }
    if (!device || external || j == npos || is(j, "(") || is(j, "}") || name == npos) {
      return npos;
    }
    const size_t semicolon = is(j, ";") ? j : find_at_depth_zero(j, {";", ","});
    if (is(j, ",") || (semicolon != npos && is(semicolon, ","))) {
      refuse(k,
             "declare each __device__ or __constant__ variable in a declaration of its own "
             "on the cpu back end");
    }
    if (semicolon == npos) return npos;
    edits_.push_back(
        {t_[semicolon].end, t_[semicolon].end, " CPU_RUNTIME_SYMBOL(" + text(name) + ");"});
    return semicolon;
  }

  const std::string& s_;
  std::vector<Token> t_;
  std::vector<Edit> edits_;
  const std::filesystem::path folder_, shown_;
  // Namespace-scope extern __shared__ arrays: name, and the expression that replaces it.
  std::vector<std::pair<std::string, std::string>> file_shared_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s INPUT.cu OUTPUT.cpp [NAME]\n", argv[0]);
    return 2;
  }
  const std::string input = argv[1], output = argv[2];
  const std::string name = argc == 4 ? argv[3] : input;
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: error: cannot read this file\n", input.c_str());
    return 1;
  }
  std::ostringstream source;
  source << in.rdbuf();
  std::string translated;
  try {
    const std::filesystem::path source_path(input), shown(name);
    translated = Translator(source.str(), source_path.parent_path(), shown.parent_path()).run();
  } catch (const Refusal& r) {
    std::fprintf(stderr, "%s:%d: error: %s\n", (r.file.empty() ? name : r.file).c_str(), r.line,
                 r.message.c_str());
    return 1;
  }
  // Written under a temporary name of this process's and renamed, so that no half-written file is
  // ever compiled, and two builds of the same output at once (two targets that list the source)
  // both succeed.
  const std::string temporary = output + "." + std::to_string(getpid()) + ".tmp";
  std::error_code ignored;  // a folder that cannot be made shows as a file that cannot be written
  std::filesystem::create_directories(std::filesystem::path(output).parent_path(), ignored);
  {
    std::ofstream out(temporary, std::ios::binary);
    // nvcc includes <cuda_runtime.h> before every .cu.
    out << "#include <cuda_runtime.h>\n#line 1 " << quoted_name(name) << "\n" << translated;
    if (!out.flush()) {
      std::fprintf(stderr, "%s: error: cannot write this file\n", temporary.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), output.c_str()) != 0) {
    std::fprintf(stderr, "%s: error: cannot write this file\n", output.c_str());
    return 1;
  }
  return 0;
}
