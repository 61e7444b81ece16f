// The PTX reader and its checks, on small hand-written kernels: each check passes the property
// and fails each way of lacking it.
#include <gtest/gtest.h>

#include <string>

#include "kernel_ptx.h"

namespace {

using kernel_ptx::Entry;

// A kernel k(float* out, int N, int Width) with the given body after the usual prologue: %r1 is
// the thread's index, %r2 is N and %r3 is Width.
std::string kernel(const std::string& body) {
  // The body goes after the mad that computes %r1 and before the label its branches use. Its last
  // statement needs its own semicolon, or it would run into the label and ret. The prologue has an
  // integer mad but no floating-point arithmetic, square root, conversion or comparison, so those
  // can come from the body alone.
  return R"(
.visible .entry _Z1kPfii(
	.param .u64 _Z1kPfii_param_0,
	.param .u32 _Z1kPfii_param_1,
	.param .u32 _Z1kPfii_param_2
)
{
	.reg .pred 	%p<3>;
	.reg .b32 	%r<9>;
	ld.param.u64 	%rd1, [_Z1kPfii_param_0];
	ld.param.u32 	%r2, [_Z1kPfii_param_1];
	ld.param.u32 	%r3, [_Z1kPfii_param_2];
	mov.u32 	%r4, %ntid.x;
	mov.u32 	%r5, %ctaid.x;
	mov.u32 	%r6, %tid.x;
	mad.lo.s32 	%r1, %r5, %r4, %r6;
)" + body +
         R"(
$L__BB0_2:
	ret;
}
)";
}

// These wrappers give the checks one signature, so that a table row can hold any of them as a
// plain function pointer.
std::string blend_check(const Entry& entry) {
  return kernel_ptx::separate_multiply_and_add_fault(entry);
}
std::string sqrt_check(const Entry& entry) { return kernel_ptx::approximate_sqrt_fault(entry); }
std::string conversion_check(const Entry& entry) {
  return kernel_ptx::unsigned_truncation_fault(entry);
}
// Parameter 1 is N, which the prologue loads into %r2. A comparison with %r3 therefore does not
// count as the guard.
std::string guard_check(const Entry& entry) { return kernel_ptx::signed_guard_fault(entry, 1); }

// Runs each row through the parser as well as its check, so a row also depends on the statement
// being split correctly.
TEST(KernelPtxChecks, PassTheirPropertyAndFailEachWayOfLackingIt) {
  struct Case {
    const char* what;
    std::string (*check)(const Entry&);
    std::string body;
    std::string fault;  // a part of the fault reported, or empty where the check passes
  };
  // Rows that mix a good instruction with a bad one show that a good one does not hide a later
  // fault. In the 64-bit guard, cvt carries the index from %r1 to %rd2 and N from %r2 to %rd3, so
  // the comparison is recognised and then rejected for its s64 type. In the row with a value
  // loaded at the index, %rd2 and %rd3 derive from the index, but ld.global is not a computing
  // operation, so %r7 does not, and its comparison with N is not taken for a guard.
  const Case cases[] = {
      {"multiply and add rounded apart", blend_check,
       "mul.rn.f32 %f3, %f1, %f2;\n add.rn.f32 %f4, %f3, %f1;\n sub.rn.f32 %f5, %f4, %f1;", ""},
      {"integer multiply-add beside them", blend_check,
       "mad.lo.s32 %r7, %r1, 3, %r2;\n mul.rn.f32 %f3, %f1, %f2;\n add.rn.f32 %f4, %f3, %f1;", ""},
      {"fused multiply-add", blend_check, "fma.rn.f32 %f3, %f1, %f2, %f1;", "fused"},
      {"fused multiply-add among rounded ones", blend_check,
       "mul.rn.f32 %f3, %f1, %f2;\n add.rn.f32 %f4, %f3, %f1;\n fma.rn.f32 %f5, %f1, %f2, %f4;",
       "fused"},
      {"single-precision mad", blend_check, "mad.rn.f32 %f3, %f1, %f2, %f1;", "fused"},
      {"multiply that ptxas may fuse", blend_check,
       "mul.f32 %f3, %f1, %f2;\n add.rn.f32 %f4, %f3, %f1;", "may fuse"},
      {"add that ptxas may fuse", blend_check, "mul.rn.f32 %f3, %f1, %f2;\n add.f32 %f4, %f3, %f1;",
       "may fuse"},
      {"no multiply", blend_check, "add.rn.f32 %f4, %f1, %f1;", "no floating-point multiply"},
      {"no add", blend_check, "mul.rn.f32 %f3, %f1, %f2;", "no floating-point add"},
      {"no arithmetic at all", blend_check, "", "no floating-point multiply"},

      {"approximate root", sqrt_check, "sqrt.approx.f32 %f2, %f1;", ""},
      {"approximate root, flushing subnormals", sqrt_check, "sqrt.approx.ftz.f32 %f2, %f1;", ""},
      {"correctly rounded root", sqrt_check, "sqrt.rn.f32 %f2, %f1;", "not the approximate"},
      {"both roots", sqrt_check, "sqrt.approx.f32 %f2, %f1;\n sqrt.rn.f32 %f3, %f1;",
       "not the approximate"},
      {"no root", sqrt_check, "add.rn.f32 %f2, %f1, %f1;", "no square root"},

      {"truncation to unsigned", conversion_check, "cvt.rzi.u32.f32 %r7, %f1;", ""},
      {"saturating truncation to unsigned", conversion_check, "cvt.rzi.sat.u32.f32 %r7, %f1;", ""},
      {"integer and float widenings beside it", conversion_check,
       "cvt.rn.f32.u16 %f1, %rs1;\n cvt.u32.u16 %r8, %rs1;\n cvt.rzi.u32.f32 %r7, %f1;", ""},
      {"truncation to signed", conversion_check, "cvt.rzi.s32.f32 %r7, %f1;", "not cvt.rzi"},
      {"rounding to nearest", conversion_check, "cvt.rni.u32.f32 %r7, %f1;", "not cvt.rzi"},
      {"truncation to 64 bits", conversion_check, "cvt.rzi.u64.f32 %rd2, %f1;", "not cvt.rzi"},
      {"truncation to unsigned, then to signed", conversion_check,
       "cvt.rzi.u32.f32 %r7, %f1;\n cvt.rzi.s32.f32 %r8, %f1;", "not cvt.rzi"},
      {"no conversion", conversion_check, "cvt.rn.f32.u16 %f1, %rs1;", "no float to unsigned"},

      {"signed guard", guard_check, "setp.ge.s32 %p1, %r1, %r2;\n @%p1 bra $L__BB0_2;", ""},
      {"signed guard, operands swapped", guard_check,
       "setp.lt.s32 %p1, %r2, %r1;\n @!%p1 bra $L__BB0_2;", ""},
      {"signed guard on a copy of the index", guard_check,
       "mov.u32 %r7, %r1;\n setp.ge.s32 %p1, %r7, %r2;\n @%p1 bra $L__BB0_2;", ""},
      {"unsigned guard", guard_check, "setp.ge.u32 %p1, %r1, %r2;\n @%p1 bra $L__BB0_2;", "u32"},
      {"signed guard, then an unsigned one", guard_check,
       "setp.ge.s32 %p1, %r1, %r2;\n @%p1 bra $L__BB0_2;\n setp.lt.u32 %p2, %r1, %r2;", "u32"},
      {"64-bit guard", guard_check,
       "cvt.s64.s32 %rd2, %r1;\n cvt.s64.s32 %rd3, %r2;\n setp.ge.s64 %p1, %rd2, %rd3;", "s64"},
      {"index compared with another parameter only", guard_check,
       "setp.lt.s32 %p1, %r1, %r3;\n @%p1 bra $L__BB0_2;", "no comparison"},
      {"a value loaded at the index compared with N", guard_check,
       "mul.wide.u32 %rd2, %r1, 4;\n add.s64 %rd3, %rd1, %rd2;\n ld.global.u32 %r7, [%rd3];\n"
       " setp.ge.s32 %p1, %r7, %r2;",
       "no comparison"},
      {"no guard", guard_check, "st.global.f32 [%rd1], %f1;", "no comparison"},
  };
  for (const Case& c : cases) {
    // All rows share the assertions below, so the trace is what tells which row failed.
    SCOPED_TRACE(c.what);
    const std::vector<Entry> entries = kernel_ptx::parse(kernel(c.body));
    // A fatal assertion, because entries[0] is read next. It ends the whole test, so later rows do
    // not run.
    ASSERT_EQ(entries.size(), 1u);
    const std::string fault = c.check(entries[0]);
    // An expected pass needs exact equality: searching for an empty string succeeds in any text
    // and would accept a reported fault.
    if (c.fault.empty()) {
      EXPECT_EQ(fault, "");
    } else {
      EXPECT_NE(fault.find(c.fault), std::string::npos) << "reported: \"" << fault << '"';
    }
  }
}

// The kernel has parameters 0 to 2, so 3 is the first position out of range. Its body holds a
// valid signed guard on N, so the fault can come only from the position.
TEST(KernelPtxChecks, GuardNeedsTheParameterToExist) {
  const std::vector<Entry> entries = kernel_ptx::parse(kernel("setp.ge.s32 %p1, %r1, %r2;"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(kernel_ptx::signed_guard_fault(entries[0], 3), "no parameter 3");
}

TEST(KernelPtxChecks, ReadsEveryEntryWithItsNameParametersAndInstructions) {
  // The line comment holds a complete entry head and an fma, and the block comment holds a
  // semicolon, so both would disturb the result if comments were not removed first. The first
  // kernel also has a directive before its body, an array parameter, a nested scope, a vector
  // operand with a comma inside braces, a guarded branch and a label.
  const std::vector<Entry> entries = kernel_ptx::parse(R"(
.version 9.0
	// .globl	_Z2MGPfP4int3S1_i  (a comment: .entry _Z4fakev( ) { fma.rn.f32 } )
.func _Z6helperv()
{
	ret;
}
.visible .entry _Z2MGPfP4int3S1_i(
	.param .u64 _Z2MGPfP4int3S1_i_param_0,
	.param .align 4 .b8 _Z2MGPfP4int3S1_i_param_1[12]
)
.maxntid 512, 1, 1
{
	/* a block
	   comment; add.f32 */
	{
	.reg .b32 	temp;
	ld.global.v2.u32 	{%r1, %r2}, [%rd1+8];
	}
	@%p1 bra 	$L__BB2_2;
$L__BB2_2:
	ret;
}
.entry launched_by_name()
{
	exit;
}
)");
  // The commented entry is gone, and the .func is not an entry.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "MG");
  EXPECT_EQ(entries[0].params,
            (std::vector<std::string>{"_Z2MGPfP4int3S1_i_param_0", "_Z2MGPfP4int3S1_i_param_1"}));
  // The .reg directive, the scope braces and the label add no instructions, which leaves the load,
  // the branch and ret.
  ASSERT_EQ(entries[0].body.size(), 3u);
  EXPECT_EQ(entries[0].body[0].opcode, "ld.global.v2.u32");
  EXPECT_EQ(entries[0].body[0].operands, (std::vector<std::string>{"{%r1, %r2}", "[%rd1+8]"}));
  // The guard @%p1 is dropped, so the opcode is the bare branch and the label is its single
  // operand.
  EXPECT_EQ(entries[0].body[1].opcode, "bra");
  EXPECT_EQ(entries[0].body[1].operands, (std::vector<std::string>{"$L__BB2_2"}));
  EXPECT_EQ(entries[0].body[2].opcode, "ret");
  // This name is not mangled, so it comes back as written.
  EXPECT_EQ(entries[1].name, "launched_by_name");
  EXPECT_TRUE(entries[1].params.empty());
  ASSERT_EQ(entries[1].body.size(), 1u);
  EXPECT_EQ(entries[1].body[0].opcode, "exit");
  // Compares addresses, since find returns a pointer to the element itself and not to a copy.
  EXPECT_EQ(kernel_ptx::find(entries, "launched_by_name"), &entries[1]);
  // The function would demangle to "helper", but only entries can be found.
  EXPECT_EQ(kernel_ptx::find(entries, "helper"), nullptr);
}

}  // namespace
