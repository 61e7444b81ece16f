// A pass plugin for Clang (-fpass-plugin=) that lets the executor loops vectorise as GCC's -O3
// does. A kernel starts with a bounds check, if (i >= N) return, which GCC splits its loop at;
// Clang's loop vectoriser would instead have to mask every access of the loop, which it declines.
// So each innermost loop with a branch on an induction variable that steps by one, up or down,
// against a value the loop does not change is versioned, before the vectoriser: a copy for when
// the branch holds in every iteration, one for when it fails in every iteration, each with the
// branch folded, and the loop as it was for the rest (the block that holds a grid's last
// thread). Counting down is the checking mode's reversed run, which Clang then vectorises too,
// reversing each vector (GCC 12 does not, for a kernel of uchar3 pixels).
// Clang 16 and later also reach a thread_local variable through an intrinsic, which alias
// analysis cannot see through: a kernel's byte stores might then change the built-ins, which stay
// in memory, and the loop does not vectorise either. The plugin makes the built-ins' uses direct
// again, as Clang 15 and earlier wrote them.
#include <llvm/Analysis/AssumptionCache.h>
#include <llvm/Analysis/LoopInfo.h>
#include <llvm/Analysis/ScalarEvolution.h>
#include <llvm/Analysis/ScalarEvolutionExpressions.h>
#include <llvm/Analysis/TargetLibraryInfo.h>
#include <llvm/Config/llvm-config.h>
#include <llvm/IR/Dominators.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/IntrinsicInst.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/PassManager.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Passes/PassPlugin.h>
#include <llvm/Transforms/Utils/BasicBlockUtils.h>
#include <llvm/Transforms/Utils/Cloning.h>
#include <llvm/Transforms/Utils/LoopSimplify.h>
#include <llvm/Transforms/Utils/LoopUtils.h>
#include <llvm/Transforms/Utils/ScalarEvolutionExpander.h>
#include <llvm/Transforms/Utils/ValueMapper.h>

using namespace llvm;

namespace {

// Copies of loops that one function may gain, as GCC bounds its own unswitching.
constexpr int kMaxVersions = 32;
// Instructions in a loop past which it is not copied.
constexpr unsigned kMaxLoopSize = 2000;

// A branch on `index pred bound`, pred one of <, <= (signed or unsigned), where index steps by
// one each iteration of its loop, up or (the checking mode's reversed run) down, and bound does
// not change in it.
struct Guard {
  BranchInst* branch = nullptr;
  ICmpInst::Predicate pred = ICmpInst::ICMP_SLT;
  const SCEVAddRecExpr* index = nullptr;
  const SCEV* bound = nullptr;
  unsigned holds = 0;  // the successor taken where the predicate holds
};

bool find_guard(BasicBlock& block, Loop& loop, ScalarEvolution& se, Guard* guard) {
  auto* branch = dyn_cast<BranchInst>(block.getTerminator());
  if (!branch || !branch->isConditional()) return false;
  auto* compare = dyn_cast<ICmpInst>(branch->getCondition());
  if (!compare || !compare->getOperand(0)->getType()->isIntegerTy()) return false;
  ICmpInst::Predicate pred = compare->getPredicate();
  const SCEV* index = se.getSCEV(compare->getOperand(0));
  const SCEV* bound = se.getSCEV(compare->getOperand(1));
  if (!isa<SCEVAddRecExpr>(index)) {
    std::swap(index, bound);
    pred = ICmpInst::getSwappedPredicate(pred);
  }
  unsigned holds = 0;
  if (pred == ICmpInst::ICMP_SGT || pred == ICmpInst::ICMP_SGE || pred == ICmpInst::ICMP_UGT ||
      pred == ICmpInst::ICMP_UGE) {
    pred = ICmpInst::getInversePredicate(pred);
    holds = 1;
  }
  if (pred != ICmpInst::ICMP_SLT && pred != ICmpInst::ICMP_SLE && pred != ICmpInst::ICMP_ULT &&
      pred != ICmpInst::ICMP_ULE) {
    return false;
  }
  const auto* step = dyn_cast<SCEVAddRecExpr>(index);
  if (!step || step->getLoop() != &loop || !step->isAffine() ||
      !(step->getStepRecurrence(se)->isOne() || step->getStepRecurrence(se)->isAllOnesValue()) ||
      !se.isAvailableAtLoopEntry(bound, &loop) ||
      !se.isAvailableAtLoopEntry(step->getStart(), &loop)) {
    return false;
  }
  *guard = {branch, pred, step, bound, holds};
  return true;
}

bool safe_to_expand(const SCEV* s, ScalarEvolution& se, SCEVExpander& expander) {
#if LLVM_VERSION_MAJOR < 15
  (void)expander;
  return isSafeToExpand(s, se);
#else
  (void)se;
  return expander.isSafeToExpand(s);
#endif
}

// Whether the guard goes the same way (`holds`) in each of the loop's iterations, computed before
// the loop without overflow, in twice the width. The index is start + j (or start - j, counting
// down) in iteration j of 0..taken (the loop's backedge count) as long as it does not wrap, that
// is while its lowest and highest values fit its type: then it holds everywhere if it holds at
// the highest, and fails everywhere if it fails at the lowest.
Value* same_way_everywhere(const Guard& g, bool holds, const SCEV* taken, ScalarEvolution& se,
                           SCEVExpander& expander, Instruction* before) {
  const bool is_signed = ICmpInst::isSigned(g.pred);
  const bool down = g.index->getStepRecurrence(se)->isAllOnesValue();
  Type* type = g.index->getType();
  const unsigned bits = type->getIntegerBitWidth();
  Type* wide = IntegerType::get(type->getContext(),
                                2 * std::max(bits, taken->getType()->getIntegerBitWidth()));
  const auto widen = [&](const SCEV* s) {
    return is_signed ? se.getSignExtendExpr(s, wide) : se.getZeroExtendExpr(s, wide);
  };
  const SCEV* first = widen(g.index->getStart());
  const SCEV* span = se.getZeroExtendExpr(taken, wide);
  const SCEV* last = down ? se.getMinusSCEV(first, span) : se.getAddExpr(first, span);
  const SCEV* low = down ? last : first;
  const SCEV* high = down ? first : last;
  const SCEV* bound = widen(g.bound);
  for (const SCEV* s : {low, high, bound}) {
    if (!safe_to_expand(s, se, expander)) return nullptr;
  }
  IRBuilder<> b(before);
  const auto value = [&](const SCEV* s) { return expander.expandCodeFor(s, wide, before); };
  const unsigned wide_bits = wide->getIntegerBitWidth();
  const APInt min =
      is_signed ? APInt::getSignedMinValue(bits).sext(wide_bits) : APInt(wide_bits, 0);
  const APInt max = is_signed ? APInt::getSignedMaxValue(bits).sext(wide_bits)
                              : APInt::getMaxValue(bits).zext(wide_bits);
  // Signed in twice the width, which holds every value of both ends.
  Value* fits = b.CreateAnd(b.CreateICmpSGE(value(low), ConstantInt::get(wide, min)),
                            b.CreateICmpSLE(value(high), ConstantInt::get(wide, max)));
  Value* same = holds
                    ? b.CreateICmp(g.pred, value(high), value(bound))
                    : b.CreateICmp(ICmpInst::getInversePredicate(g.pred), value(low), value(bound));
  return b.CreateAnd(same, fits);
}

// Runs a copy of the loop, with the guard's branch going one way, where `same` holds; the loop
// as it was otherwise. Returns the copy's header.
BasicBlock* version_loop(Loop& loop, const Guard& g, bool holds, Value* same, LoopInfo& li,
                         DominatorTree& dt) {
  BasicBlock* check = loop.getLoopPreheader();
  BasicBlock* exit = loop.getExitBlock();
  BasicBlock* latch = loop.getLoopLatch();
  BasicBlock* preheader = SplitBlock(check, check->getTerminator(), &dt, &li, nullptr,
                                     loop.getHeader()->getName() + ".mixed");
  ValueToValueMapTy map;
  SmallVector<BasicBlock*, 8> blocks;
  Loop* copy = cloneLoopWithPreheader(preheader, check, &loop, map, holds ? ".holds" : ".fails",
                                      &li, &dt, blocks);
  remapInstructionsInBlocks(blocks, map);
  IRBuilder<> b(check->getTerminator());
  b.CreateCondBr(same, copy->getLoopPreheader(), preheader);
  check->getTerminator()->eraseFromParent();
  // Both loops leave to the exit block, whose phis (the loop is in LCSSA form) take the copy's
  // values from its latch.
  auto* copy_latch = cast<BasicBlock>(map[latch]);
  for (PHINode& phi : exit->phis()) {
    Value* v = phi.getIncomingValueForBlock(latch);
    phi.addIncoming(map.count(v) ? static_cast<Value*>(map[v]) : v, copy_latch);
  }
  dt.changeImmediateDominator(
      exit, dt.findNearestCommonDominator(check, dt[exit]->getIDom()->getBlock()));
  auto* branch = cast<BranchInst>(map[g.branch]);
  BasicBlock* taken = branch->getSuccessor(holds ? g.holds : 1 - g.holds);
  branch->getSuccessor(holds ? 1 - g.holds : g.holds)->removePredecessor(branch->getParent());
  IRBuilder<>(branch).CreateBr(taken);
  branch->eraseFromParent();
  return copy->getHeader();
}

bool can_version(Loop& loop) {
  if (!loop.isInnermost() || !loop.isLoopSimplifyForm() || !loop.isSafeToClone() ||
      !loop.getExitBlock() || loop.getExitingBlock() != loop.getLoopLatch()) {
    return false;
  }
  unsigned size = 0;
  for (BasicBlock* block : loop.blocks()) size += block->size();
  return size <= kMaxLoopSize;
}

struct SplitGuardedLoops : PassInfoMixin<SplitGuardedLoops> {
  PreservedAnalyses run(Function& f, FunctionAnalysisManager& am) {
    TargetLibraryInfo& tli = am.getResult<TargetLibraryAnalysis>(f);
    // Headers of the loops still to look at; analyses are made again after each change.
    SmallVector<BasicBlock*, 8> todo;
    {
      DominatorTree dt(f);
      LoopInfo li(dt);
      for (Loop* loop : li.getLoopsInPreorder()) {
        if (loop->isInnermost()) todo.push_back(loop->getHeader());
      }
    }
    int versions = 0;
    bool changed = false;
    while (!todo.empty() && versions < kMaxVersions) {
      BasicBlock* header = todo.pop_back_val();
      DominatorTree dt(f);
      LoopInfo li(dt);
      AssumptionCache ac(f);
      ScalarEvolution se(f, tli, ac, dt, li);
      Loop* loop = li.getLoopFor(header);
      if (!loop || loop->getHeader() != header) continue;
      changed |= simplifyLoop(loop, &dt, &li, &se, &ac, nullptr, false);
      changed |= formLCSSA(*loop, dt, &li, &se);
      if (!can_version(*loop)) continue;
      const SCEV* taken = se.getBackedgeTakenCount(loop);
      if (isa<SCEVCouldNotCompute>(taken)) continue;
      Guard g;
      bool found = false;
      for (BasicBlock* block : loop->blocks()) {
        if (block != loop->getLoopLatch() && find_guard(*block, *loop, se, &g)) {
          found = true;
          break;
        }
      }
      if (!found) continue;
      SCEVExpander expander(se, f.getParent()->getDataLayout(), "guard");
      Instruction* before = loop->getLoopPreheader()->getTerminator();
      Value* always = same_way_everywhere(g, true, taken, se, expander, before);
      Value* never = same_way_everywhere(g, false, taken, se, expander, before);
      if (!always || !never) {
        changed |= always || never;
        continue;
      }
      todo.push_back(version_loop(*loop, g, true, always, li, dt));
      // The original loop now follows the first copy's check.
      todo.push_back(version_loop(*loop, g, false, never, li, dt));
      versions += 2;
      changed = true;
    }
    return changed ? PreservedAnalyses::none() : PreservedAnalyses::all();
  }
};

#if LLVM_VERSION_MAJOR >= 16
// Uses of each internal thread_local variable's address made direct again: without coroutines,
// which this code has none of, a function runs on one thread and the address is the same
// wherever it is taken.
struct DirectThreadLocals : PassInfoMixin<DirectThreadLocals> {
  PreservedAnalyses run(Module& m, ModuleAnalysisManager&) {
    bool changed = false;
    for (GlobalVariable& g : m.globals()) {
      if (!g.isThreadLocal() || !g.hasLocalLinkage()) continue;
      for (User* user : make_early_inc_range(g.users())) {
        auto* call = dyn_cast<IntrinsicInst>(user);
        if (call && call->getIntrinsicID() == Intrinsic::threadlocal_address) {
          call->replaceAllUsesWith(&g);
          call->eraseFromParent();
          changed = true;
        }
      }
    }
    return changed ? PreservedAnalyses::none() : PreservedAnalyses::all();
  }
};
#endif

void register_passes(PassBuilder& pb) {
#if LLVM_VERSION_MAJOR >= 16
  pb.registerPipelineStartEPCallback([](ModulePassManager& mpm, OptimizationLevel level) {
    if (level != OptimizationLevel::O0) mpm.addPass(DirectThreadLocals());
  });
#endif
  pb.registerVectorizerStartEPCallback([](FunctionPassManager& fpm, OptimizationLevel level) {
    if (level.getSpeedupLevel() >= 2) fpm.addPass(SplitGuardedLoops());
  });
}

}  // namespace

extern "C" LLVM_ATTRIBUTE_WEAK PassPluginLibraryInfo llvmGetPassPluginInfo() {
  return {LLVM_PLUGIN_API_VERSION, "kernel_loops", LLVM_VERSION_STRING, register_passes};
}
