// The translation of kernel sources on the cpu back end (cpu_runtime/tools/translate.cpp), run
// as the build runs it: what it makes of each construct, what it leaves alone, and every refusal,
// with its exact message and status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// What one run of the translator left behind, collected by translate() before it deletes the
// files.
struct Result {
  // The translator's exit code, or -1 when the command did not exit normally, for example when a
  // signal ended it.
  int status;
  std::string output;  // the translation after its two lines of prelude
  std::string errors;
};

// Reads a whole file. One that cannot be opened gives an empty string, so a missing file and an
// empty one look the same to the tests.
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string kPrelude = "#include <cuda_runtime.h>\n#line 1 \"course.cu\"\n";

// Writes the source to a file, runs the translator on it through the shell, and gathers exit code,
// output and messages. The prelude is checked and cut off here, so that the cases need to spell
// out only the translated text.
Result translate(const std::string& source) {
  // Named after the test: ctest runs the tests of this file at the same time.
  const std::string base =
      testing::TempDir() + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::string in = base + ".cu", out = base + ".cpp", err = base + ".txt";
  // An output file left by an earlier run would otherwise be read as this run's, and a refusal is
  // recognised by its empty output.
  std::remove(out.c_str());
  // The temporary stream closes at the end of this statement, so the source is completely written
  // before the translator starts.
  std::ofstream(in) << source;
  const std::string command =
      std::string(TRANSLATOR) + " " + in + " " + out + " course.cu 2>" + err;
  // The result is a wait status, not an exit code, and has to be decoded with the macros below.
  const int raw = std::system(command.c_str());
  // Both files are read here, before the next line removes them.
  Result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read(out), read(err)};
  for (const std::string& file : {in, out, err}) std::remove(file.c_str());
  // A refused translation has no prelude to remove. Its output stays as it was read, so that a
  // test can see whether anything was written.
  if (r.status == 0) {
    EXPECT_EQ(r.output.compare(0, kPrelude.size(), kPrelude), 0) << r.output;
    r.output.erase(0, kPrelude.size());
  }
  return r;
}

// The expected text of a launch up to the open parenthesis of chevron_config. The case adds the
// rest: for k<<<g, b>>>(x, y) that is "g, b), x, y)", where the first parenthesis closes the
// configuration and the last one the call. `name` is source text too: a quoted literal, or #kernel
// inside a macro, where the preprocessor makes the string from the macro's argument.
std::string launch_of(const std::string& kernel, const std::string& name) {
  return "[](const cudaLaunchConfig_t& cpu_runtime_config_, auto&&... cpu_runtime_args_) { "
         "static constexpr auto cpu_runtime_call_ = [](const auto&... cpu_runtime_p_) { " +
         kernel + "(cpu_runtime_p_...); }; ::cpu_runtime::detail::launch<&cpu_runtime_call_>(" +
         name +
         ", &cpu_runtime_config_, ::std::forward<decltype(cpu_runtime_args_)>("
         "cpu_runtime_args_)...); }(::cpu_runtime::detail::chevron_config(";
}

// `expected` is the translation in the first test below and the error text in the two that refuse.
// `what` only labels a failure.
struct Case {
  const char* what;
  std::string source;
  std::string expected;
};

TEST(Translate, TranslatesEachConstructInPlaceAndKeepsItsLines) {
  // Replacements keep the number of newlines. The declaration of raw covers two lines, so its
  // one-line replacement is followed by an empty line; a removed static leaves as many spaces as
  // it had letters. Only an argument that is NULL or 0 as a whole is wrapped: 0.0 and f(0) stay.
  // The last number of dynamic_shared is the value given to __align__, or 0 without one.
  const Case cases[] = {
      {"a launch", "k<<<g, b>>>(x, y);\n", launch_of("k", "\"k\"") + "g, b), x, y);\n"},
      {"a launch with no arguments, over lines", "ns::k<<<1,\n  2>>>\n();\n",
       launch_of("ns::k", "\"ns::k\"") + "1,\n  2)\n);\n"},
      {"a template specialisation", "k<float, 256><<<1, 256, 0, s>>>(p);",
       launch_of("k<float, 256>", "\"k<float, 256>\"") + "1, 256, 0, s), p);"},
      {"a specialisation closing three argument lists", "k<A<B<int>>><<<1, 1>>>(x);",
       launch_of("k<A<B<int>>>", "\"k<A<B<int>>>\"") + "1, 1), x);"},
      {"null pointer constants", "k<<<1, 1>>>(NULL, 0, 0.0, f(0));",
       launch_of("k", "\"k\"") +
           "1, 1), ::cpu_runtime::detail::NullOrZero{}, ::cpu_runtime::detail::NullOrZero{}, "
           "0.0, f(0));"},
      {"a launch in a macro", "#define RUN(kernel, n) \\\n  kernel<<<1, n>>>(n)\nRUN(k, 4);\n",
       "#define RUN(kernel, n) \\\n  " + launch_of("kernel", "#kernel") +
           "1, n), n)\nRUN(k, 4);\n"},
      {"comments, literals and other preprocessor lines",
       "// k<<<1, 1>>>();\n/* k<<<1, 1>>>() */ const char* s = \"k<<<1, 1>>>()\";\n"
       "auto r = R\"x(k<<<1, 1>>>() \")x\"; char c = '<';\n#pragma message(\"a<<<b\")\n",
       "// k<<<1, 1>>>();\n/* k<<<1, 1>>>() */ const char* s = \"k<<<1, 1>>>()\";\n"
       "auto r = R\"x(k<<<1, 1>>>() \")x\"; char c = '<';\n#pragma message(\"a<<<b\")\n"},
      {"cudaLaunchKernelEx with a template-id",
       "cudaLaunchKernelEx(&c, k<int, 128>, a, b); cudaLaunchKernelEx(&c, k, a);",
       "cudaLaunchKernelEx(&c, (k<int, 128>), a, b); cudaLaunchKernelEx(&c, k, a);"},
      {"extern __shared__",
       "__global__ void k() {\n  extern __shared__ float s[];\n  extern __shared__ __align__(8) "
       "unsigned char\n    raw[];\n}\n",
       "__global__ void k() {\n  float* const s = ::cpu_runtime::detail::dynamic_shared<float, "
       "0>();\n  unsigned char* const raw = ::cpu_runtime::detail::dynamic_shared<unsigned char, "
       "8>();\n\n}\n"},
      {"extern __shared__ at namespace scope",
       "extern __shared__ float array[];\n__device__ void f(S s, int i) {\n  short* a = "
       "(short*)array;"
       "\n  s.array = array[i];\n}\n",
       "\n__device__ void f(S s, int i) {\n  short* a = (short*)(::cpu_runtime::detail::"
       "dynamic_shared<float, 0>());\n  s.array = (::cpu_runtime::detail::dynamic_shared<float, "
       "0>())[i];\n}\n"},
      {"static __shared__, the static blanked",
       "__device__ float f() {\n  static __shared__ float s[32];\n  __shared__ volatile static "
       "int n;\n  static int calls;\n}\n",
       "__device__ float f() {\n         __shared__ float s[32];\n  __shared__ volatile        "
       "int n;\n  static int calls;\n}\n"},
      {"namespace-scope variables",
       "__device__ int counter;\nstatic __constant__ float mask[7] = {1, 2, 3};\n"
       "namespace n { __device__ const Point origin = {0, 0}; }\n"
       "__device__ __align__(16) double4 v;\n",
       "__device__ int counter; CPU_RUNTIME_SYMBOL(counter);\n"
       "static __constant__ float mask[7] = {1, 2, 3}; CPU_RUNTIME_SYMBOL(mask);\n"
       "namespace n { __device__ const Point origin = {0, 0}; CPU_RUNTIME_SYMBOL(origin); }\n"
       "__device__ __align__(16) double4 v; CPU_RUNTIME_SYMBOL(v);\n"},
      {"what is not a namespace-scope variable",
       "__device__ float f(float x) { return x; }\n__device__ int g();\n"
       "extern __device__ int elsewhere;\ntemplate <typename T> __device__ T h(T);\n"
       "struct S { __device__ int m() { __shared__ int t; return t; } };\n"
       "void host() { __device__ int local; }\n",
       "__device__ float f(float x) { return x; }\n__device__ int g();\n"
       "extern __device__ int elsewhere;\ntemplate <typename T> __device__ T h(T);\n"
       "struct S { __device__ int m() { __shared__ int t; return t; } };\n"
       "void host() { __device__ int local; }\n"},
  };
  for (const Case& c : cases) {
    const Result r = translate(c.source);
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.errors;
    // A successful translation must also be silent: a warning on the error stream fails the case.
    EXPECT_EQ(r.errors, "") << c.what;
    EXPECT_EQ(r.output, c.expected) << c.what;
  }
}

TEST(Translate, RefusesWhatItCannotTranslateWithOneLine) {
  const Case cases[] = {
      {"a kernel through a pointer", "void f() {\n  (*fp)<<<1, 1>>>();\n}\n",
       "course.cu:2: error: a <<<...>>> launch needs the kernel's name (plain, qualified or a "
       "template specialisation) before <<<; launch a kernel through a pointer with "
       "cudaLaunchKernelEx on the cpu back end\n"},
      {"one configuration value", "k<<<1>>>();",
       "course.cu:1: error: a launch configuration takes 2 to 4 values: <<<grid, block[, shared "
       "bytes[, stream]]>>>\n"},
      {"five configuration values", "k<<<1, 2, 3, 4, 5>>>();",
       "course.cu:1: error: a launch configuration takes 2 to 4 values: <<<grid, block[, shared "
       "bytes[, stream]]>>>\n"},
      {"no >>>", "void f() {\n  k<<<1, 1();\n}",
       "course.cu:2: error: this <<< launch configuration has no matching >>>\n"},
      {"no arguments", "k<<<1, 1>>>;",
       "course.cu:1: error: a <<<...>>> launch configuration must be followed by the kernel's "
       "arguments in parentheses\n"},
      {"unclosed arguments", "k<<<1, 1>>>(a, b",
       "course.cu:1: error: the arguments of this <<<...>>> launch are not closed\n"},
      {"a preprocessor line inside the kernel name", "k\n#if 1\n<<<1, 1>>>();\n#endif\n",
       "course.cu:2: error: a preprocessor line inside the kernel name or between >>> and ( of a "
       "<<<...>>> launch is not supported by the cpu back end\n"},
      {"a sized extern __shared__", "__global__ void k() { extern __shared__ float s[16]; }",
       "course.cu:1: error: extern __shared__ declares one unsized array on the cpu back end: "
       "extern __shared__ T name[];\n"},
      {"two variables in one declaration", "__device__ int a, b;",
       "course.cu:1: error: declare each __device__ or __constant__ variable in a declaration of "
       "its own on the cpu back end\n"},
      {"two initialised variables", "__constant__ float a = 1, b = 2;",
       "course.cu:1: error: declare each __device__ or __constant__ variable in a declaration of "
       "its own on the cpu back end\n"},
  };
  for (const Case& c : cases) {
    const Result r = translate(c.source);
    // Exactly 1, which tells a refusal from a crash (-1) and from the shell's 127 for a command it
    // cannot find.
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.errors, c.expected) << c.what;
    EXPECT_EQ(r.output, "") << c.what << ": no translation is left behind";
  }
}

// A header that the source includes from its own folder is compiled as it is: what in it would
// need the translation is refused, naming the header and its line; the rest is fine.
TEST(Translate, RefusesWhatAnIncludedHeaderHoldsThatNeedsTheTranslation) {
  // The header goes into the same folder as the source that translate() writes, where a quoted
  // include looks first. It carries the test's name to keep it apart from files of tests running
  // at the same time.
  const std::string header =
      testing::UnitTest::GetInstance()->current_test_info()->name() + std::string(".cuh");
  // This source holds nothing to translate itself, so any refusal must come from the header.
  const std::string include = "#include \"" + header + "\"\nint main() {}\n";
  // An empty `expected` marks the case that must succeed.
  const Case cases[] = {
      {"a launch", "#pragma once\ninline void run() { k<<<1, 1>>>(); }\n",
       header + ":2: error: a <<<...>>> launch in an included header is not translated by the "
                "cpu back end: launch the kernel from the .cu\n"},
      {"extern __shared__", "__global__ void k() {\n  extern __shared__ float s[];\n}\n",
       header + ":2: error: extern __shared__ in an included header is not translated by the "
                "cpu back end: declare it in the .cu, or use DYNAMIC_SHARED(type, name)\n"},
      {"static __shared__", "__device__ void f() { static volatile __shared__ int n; }\n",
       header + ":1: error: static __shared__ in an included header is not translated by the "
                "cpu back end: write __shared__ without static\n"},
      {"what needs no translation",
       "// k<<<1, 1>>>();\nconst char* s = \"extern __shared__\";\n"
       "__global__ void k() { __shared__ float t[32]; static int n; }\n",
       ""},
  };
  for (const Case& c : cases) {
    // Opening the file truncates it, so each case replaces the header of the one before.
    std::ofstream(testing::TempDir() + "/" + header) << c.source;
    const Result r = translate(include);
    EXPECT_EQ(r.status, c.expected.empty() ? 0 : 1) << c.what;
    EXPECT_EQ(r.errors, c.expected) << c.what;
    if (c.expected.empty()) {
      // The include line comes through unchanged: the header's text is not copied into the output.
      EXPECT_EQ(r.output, include) << c.what;
    }
  }
  // translate() removes only the three files it made, not the header.
  std::remove((testing::TempDir() + "/" + header).c_str());
}

// Two targets that list one source may translate it at the same moment (a parallel build):
// every run succeeds and the output is whole.
TEST(Translate, TranslationsOfOneSourceAtOnceAllSucceed) {
  const std::string base = testing::TempDir() + "/at_once";
  // All the runs share this one output path, which is what makes them compete.
  const std::string in = base + ".cu", out = base + ".cpp";
  const std::string source =
      "__global__ void k(int* v) { v[threadIdx.x] = 1; }\n"
      "void run(int* v) { k<<<1, 32>>>(v); }\n";
  std::ofstream(in) << source;
  std::string runs;
  for (int i = 0; i < 16; ++i) {
    // The & puts the run and its fallback echo in the background together. The shell does not hand
    // on the exit code of a background run, so a failure is turned into printed text.
    runs += std::string(TRANSLATOR) + " " + in + " " + out + " course.cu || echo failed & ";
  }
  // A plain wait returns 0 once every run has ended, whatever their results. The redirection
  // covers the whole group, so error messages from the runs arrive in the pipe as well.
  const std::string command = "{ " + runs + "wait; } 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string printed;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) printed += buffer;
  // Shows only that the shell itself finished normally; the check of `printed` below is the one
  // that catches a failed run.
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(printed, "");
  // The prelude must be at the very start and a piece of the source's last line must follow, so an
  // output cut short before that piece is noticed. The piece chosen is text that the translation
  // leaves alone.
  EXPECT_EQ(read(out).compare(0, kPrelude.size(), kPrelude), 0);
  EXPECT_NE(read(out).find("run(int* v)"), std::string::npos);
  for (const std::string& file : {in, out}) std::remove(file.c_str());
}

}  // namespace
