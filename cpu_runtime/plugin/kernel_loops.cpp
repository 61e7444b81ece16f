// A pass plugin for Clang (-fpass-plugin=) that lets the executor loops vectorise as GCC's -O3
// does. A kernel starts with a bounds check, if (i >= N) return, which GCC splits its loop at;
// Clang's loop vectoriser would instead have to mask every access of the loop, which it declines.
// So each innermost loop with a branch on an induction variable that steps by one, up or down,
// against a value the loop does not change is versioned, before the vectoriser: a copy for when
// the branch holds in every iteration, one for when it fails in every iteration, each with the
// branch folded, and the loop as it was for the rest (the block that holds a grid's last
// thread). Counting down is the checking mode's reversed run, which Clang then vectorises too,
// reversing each vector (GCC 12 does not, for a kernel of uchar3 pixels).
// In the copy where the branch holds, a kernel that does the same to each field of its elements
// (the blend's x, y and z bytes) becomes a loop over the fields (see FieldLoop), which the
// vectoriser takes as one run of bytes, as GCC's does (-Rpass=kernel-loops reports each). Only
// where the elements step up: counting down, a field loop would take each element's fields last
// first.
// Clang 16 and later also reach a thread_local variable through an intrinsic, which alias
// analysis cannot see through: a kernel's byte stores might then change the built-ins, which stay
// in memory, and the loop does not vectorise either. The plugin makes the built-ins' uses direct
// again, as Clang 15 and earlier wrote them.
#include <llvm/Analysis/AssumptionCache.h>
#include <llvm/Analysis/LoopInfo.h>
#include <llvm/Analysis/OptimizationRemarkEmitter.h>
#include <llvm/Analysis/ScalarEvolution.h>
#include <llvm/Analysis/ScalarEvolutionExpressions.h>
#include <llvm/Analysis/TargetLibraryInfo.h>
#include <llvm/Analysis/ValueTracking.h>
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
#include <llvm/Transforms/Utils/Local.h>
#include <llvm/Transforms/Utils/LoopSimplify.h>
#include <llvm/Transforms/Utils/LoopUtils.h>
#include <llvm/Transforms/Utils/ScalarEvolutionExpander.h>
#include <llvm/Transforms/Utils/ValueMapper.h>

#include <optional>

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

// Turns each branch of the loop whose two ways only compute values (a diamond or a triangle, as
// a conversion's range tests make) into selects, as the vectoriser would; so that the loop runs
// straight through. Leaves the analyses out of date.
bool flatten_branches(Loop& loop) {
  bool changed = false;
  SmallVector<BasicBlock*, 16> blocks(loop.blocks().begin(), loop.blocks().end());
  SmallPtrSet<BasicBlock*, 16> deleted;
  for (BasicBlock* head : blocks) {
    if (deleted.count(head)) continue;
    auto* branch = dyn_cast<BranchInst>(head->getTerminator());
    if (!branch || !branch->isConditional() || head == loop.getLoopLatch()) continue;
    BasicBlock* t = branch->getSuccessor(0);
    BasicBlock* f = branch->getSuccessor(1);
    // Each way is either a block of its own that only the branch reaches, or the join itself.
    const auto arm = [&](BasicBlock* b) {
      return b->getSinglePredecessor() == head ? b->getSingleSuccessor() : nullptr;
    };
    BasicBlock* join = arm(t) ? arm(t) : t;
    if (f != join && arm(f) != join) continue;
    if (t != join && arm(t) != join) continue;
    if (join == head || join == loop.getHeader() || !loop.contains(join) || t == f) continue;
    const auto simple = [&](BasicBlock* b) {
      if (b == join) return true;
      if (isa<PHINode>(b->front())) return false;
      for (Instruction& i : *b) {
        if (!i.isTerminator() && (i.mayReadOrWriteMemory() || !isSafeToSpeculativelyExecute(&i)))
          return false;
      }
      return true;
    };
    if (!simple(t) || !simple(f)) continue;
    unsigned preds = 0;
    for (BasicBlock* p : predecessors(join)) preds += p == head || p == t || p == f ? 1 : 100;
    if (preds != 2) continue;
    for (BasicBlock* b : {t, f}) {
      if (b == join) continue;
      while (b->size() > 1) b->front().moveBefore(branch);
    }
    IRBuilder<> builder(branch);
    for (PHINode& phi : make_early_inc_range(join->phis())) {
      Value* yes = phi.getIncomingValueForBlock(t == join ? head : t);
      Value* no = phi.getIncomingValueForBlock(f == join ? head : f);
      phi.replaceAllUsesWith(builder.CreateSelect(branch->getCondition(), yes, no));
      phi.eraseFromParent();
    }
    builder.CreateBr(join);
    branch->eraseFromParent();
    for (BasicBlock* b : {t, f}) {
      if (b == join) continue;
      deleted.insert(b);
      DeleteDeadBlock(b);
    }
    changed = true;
  }
  return changed;
}

// A loop whose body does the same thing to each of N adjacent fields (a uchar3 pixel's x, y and z)
// of every structure it reads or writes, one field after the other, is the loop over the fields
// themselves: N times as many iterations, each the first field's work on the next element.
// Clang's vectoriser would otherwise load the fields apart and put them back together, with
// shuffles for every vector (GCC vectorises the fields as one run of bytes).
struct FieldLoop {
  FieldLoop(Loop* l, ScalarEvolution& s, const DataLayout& dl, uint64_t bytes, unsigned n)
      : loop(l), se(s), pse(s, *l), layout(dl), size(bytes), fields(n), counterpart(n) {}

  Loop* loop;
  ScalarEvolution& se;
  // Addresses are read as steps of the loop under the assumptions that make them so (such as an
  // unsigned 32-bit index that does not wrap), checked before the loop is entered.
  PredicatedScalarEvolution pse;
  const DataLayout& layout;
  uint64_t size;  // of a field, in bytes
  unsigned fields;
  // The first field's work, and for each field k its counterpart of each of those instructions.
  SmallVector<Instruction*, 32> first;
  SmallVector<DenseMap<Instruction*, Instruction*>, 4> counterpart;
  DenseMap<Instruction*, unsigned> field_of;

  // A load's or store's address as it steps through the loop; null where it is not affine.
  const SCEVAddRecExpr* address(Instruction* access) {
    const SCEVAddRecExpr* rec = pse.getAsAddRec(getLoadStorePointerOperand(access));
    return rec && rec->getLoop() == loop && rec->isAffine() ? rec : nullptr;
  }

  // The offset of b's address from a's, in bytes, where it is a constant.
  std::optional<APInt> offset(Instruction* a, Instruction* b) {
    const SCEVAddRecExpr* x = address(a);
    const SCEVAddRecExpr* y = address(b);
    if (!x || !y || x->getStepRecurrence(se) != y->getStepRecurrence(se)) return std::nullopt;
    const auto* d = dyn_cast<SCEVConstant>(se.getMinusSCEV(y->getStart(), x->getStart()));
    if (!d) return std::nullopt;
    return d->getAPInt();
  }

  // Whether b does for field k what a does for the first field: the same operation on the
  // counterparts of a's operands from the loop, and on the same values from outside it, with
  // its load or store k fields past a's.
  bool match(Instruction* a, Instruction* b, unsigned k) {
    auto known = counterpart[k].find(a);
    if (known != counterpart[k].end()) return known->second == b;
    if (a == b) return false;  // one instruction for two fields
    // The same flags too (no signed wrap, fast-math), which the first field's then keep for all;
    // an access's alignment may differ (a uchar4's x and y), and the new loop's is their least.
    if (!loop->contains(b) || field_of.count(b) ||
        !a->isSameOperationAs(b, Instruction::CompareIgnoringAlignment) || isa<PHINode>(a) ||
        a->getRawSubclassOptionalData() != b->getRawSubclassOptionalData() ||
        a->mayHaveSideEffects() != isa<StoreInst>(a)) {
      return false;
    }
    if (const auto* call = dyn_cast<CallInst>(a)) {
      if (!call->doesNotAccessMemory() ||
          call->getCalledOperand() != cast<CallInst>(b)->getCalledOperand()) {
        return false;
      }
    }
    // The first field's work is found with the second's.
    auto field = field_of.find(a);
    if (field == field_of.end()) {
      if (k != 1) return false;
      field_of[a] = 0;
      first.push_back(a);
    } else if (field->second != 0) {
      return false;
    }
    field_of[b] = k;
    counterpart[k][a] = b;
    const bool access = isa<LoadInst>(a) || isa<StoreInst>(a);
    if (access) {
      // Of a field's size, stepping over a whole element, so that the first field's address
      // plus one field is the next field's.
      const std::optional<APInt> d = offset(a, b);
      if (layout.getTypeStoreSize(getLoadStoreType(a)) != size || !d || *d != k * size) {
        return false;
      }
      const auto* step = dyn_cast<SCEVConstant>(address(a)->getStepRecurrence(se));
      if (!step || step->getAPInt() != fields * size) return false;
    }
    for (unsigned n = 0; n < a->getNumOperands(); ++n) {
      Value* x = a->getOperand(n);
      Value* y = b->getOperand(n);
      if (access && x == getLoadStorePointerOperand(a)) continue;
      auto* xi = dyn_cast<Instruction>(x);
      if (!xi || !loop->contains(xi)) {
        if (x != y) return false;
        continue;
      }
      auto* yi = dyn_cast<Instruction>(y);
      if (!yi || !match(xi, yi, k)) return false;
    }
    return true;
  }
};

// Whether every use of g is a load from it, a store to it or a comparison (through constant
// offsets), so that no pointer the code computes from elsewhere can point into it.
bool address_never_taken(const GlobalVariable& g) {
  if (!g.hasLocalLinkage()) return false;
  SmallVector<const Value*, 8> todo = {&g};
  while (!todo.empty()) {
    const Value* v = todo.pop_back_val();
    for (const User* user : v->users()) {
      // A comparison makes no pointer (the vectoriser's checks of overlap compare with it).
      if (isa<LoadInst>(user) || isa<ICmpInst>(user)) continue;
      if (const auto* store = dyn_cast<StoreInst>(user)) {
        if (store->getValueOperand() == v) return false;
        continue;
      }
      const auto* gep = dyn_cast<GEPOperator>(user);
      if (!gep || !gep->hasAllConstantIndices()) return false;
      todo.push_back(gep);
    }
  }
  return true;
}

// Rewrites `loop` as the loop over its elements' fields where it is one (see FieldLoop), and
// returns how many fields each element has; 0 where it left the loop as it was.
unsigned loop_over_fields(Loop& loop, ScalarEvolution& se, DominatorTree& dt, LoopInfo& li) {
  if (!loop.isInnermost() || !loop.isLoopSimplifyForm() || !loop.getExitBlock() ||
      loop.getExitingBlock() != loop.getLoopLatch()) {
    return 0;
  }
  BasicBlock* latch = loop.getLoopLatch();
  BasicBlock* preheader = loop.getLoopPreheader();
  const SCEV* taken = se.getBackedgeTakenCount(&loop);
  if (isa<SCEVCouldNotCompute>(taken)) return 0;
  // What the loop leaves for after it is a value that steps with its index, as the thread index
  // the executor writes: computed from the iteration count instead.
  const auto last_value = [&](Value* v) -> const SCEV* {
    const auto* rec = dyn_cast<SCEVAddRecExpr>(se.getSCEV(v));
    if (!rec || rec->getLoop() != &loop || !rec->isAffine()) return nullptr;
    return rec->evaluateAtIteration(taken, se);
  };
  SmallVector<std::pair<PHINode*, const SCEV*>, 4> leaving;
  for (PHINode& phi : loop.getExitBlock()->phis()) {
    auto* v = dyn_cast<Instruction>(phi.getIncomingValueForBlock(latch));
    if (!v || !loop.contains(v)) continue;
    const SCEV* last = last_value(v);
    if (!last) return 0;
    leaving.push_back({&phi, last});
  }
  // The body runs straight through, one block after the other, and its stores are the fields'.
  SmallVector<Instruction*, 8> stores;
  SmallVector<Instruction*, 64> accesses;
  // Stores to one place in every iteration, left until after the loop.
  SmallVector<std::pair<StoreInst*, const SCEV*>, 2> invariant;
  BasicBlock* block = loop.getHeader();
  SmallVector<BasicBlock*, 8> order;
  while (true) {
    order.push_back(block);
    for (Instruction& i : *block) {
      if (isa<StoreInst>(i)) {
        if (cast<StoreInst>(i).isVolatile() || cast<StoreInst>(i).isAtomic()) return 0;
        if (loop.isLoopInvariant(i.getOperand(1))) {
          const SCEV* last = last_value(i.getOperand(0));
          if (!last) return 0;
          invariant.push_back({cast<StoreInst>(&i), last});
          continue;
        }
        stores.push_back(&i);
        accesses.push_back(&i);
      } else if (auto* l = dyn_cast<LoadInst>(&i)) {
        if (l->isVolatile() || l->isAtomic()) return 0;
        accesses.push_back(&i);
      } else if (i.mayHaveSideEffects() || i.mayReadOrWriteMemory()) {
        // An assumption about the old iterations (the kernel's __builtin_assume on its index)
        // would be false in the new loop's later ones.
        if (auto* call = dyn_cast<IntrinsicInst>(&i)) {
          if (call->isAssumeLikeIntrinsic() && loop.hasLoopInvariantOperands(call)) continue;
        }
        return 0;
      }
    }
    if (block == latch) break;
    auto* next = dyn_cast<BranchInst>(block->getTerminator());
    if (!next || next->isConditional()) return 0;
    block = next->getSuccessor(0);
    if (!loop.contains(block)) return 0;
  }
  if (order.size() != loop.getNumBlocks()) return 0;
  // Nothing of the loop counts down, neither its counters nor the thread index it stores: the
  // reversed run (the checking mode's) stays as it is, also for a kernel that indexes its
  // elements backwards, whose addresses step up there.
  const auto down = [&](Value* v) {
    const auto* rec = dyn_cast<SCEVAddRecExpr>(se.getSCEV(v));
    return rec && rec->getLoop() == &loop && se.isKnownNegative(rec->getStepRecurrence(se));
  };
  for (PHINode& phi : loop.getHeader()->phis()) {
    if (phi.getType()->isIntegerTy() && down(&phi)) return 0;
  }
  for (const auto& [store, last] : invariant) {
    if (down(store->getValueOperand())) return 0;
  }
  const unsigned fields = stores.size();
  if (fields < 2) return 0;
  Type* element = getLoadStoreType(stores[0]);
  const DataLayout& layout = preheader->getModule()->getDataLayout();
  const uint64_t size = layout.getTypeStoreSize(element);
  if (size == 0 || layout.getTypeAllocSize(element) != size) return 0;
  FieldLoop fl(&loop, se, layout, size, fields);
  // The stores in field order: field k's is k fields past the lowest.
  Instruction* lowest = stores[0];
  for (Instruction* store : stores) {
    if (getLoadStoreType(store) != element || !fl.address(store)) return 0;
    const std::optional<APInt> d = fl.offset(lowest, store);
    if (!d) return 0;
    if (d->isNegative()) lowest = store;
  }
  const auto* step = dyn_cast<SCEVConstant>(fl.address(lowest)->getStepRecurrence(se));
  if (!step || step->getAPInt() != fields * size) return 0;
  SmallVector<Instruction*, 8> by_field(fields, nullptr);
  for (Instruction* store : stores) {
    const APInt d = *fl.offset(lowest, store);
    if (d.urem(size) != 0 || d.udiv(size).uge(fields)) return 0;
    const uint64_t k = d.udiv(size).getZExtValue();
    if (by_field[k]) return 0;
    by_field[k] = store;
  }
  for (unsigned k = 1; k < fields; ++k) {
    if (!fl.match(by_field[0], by_field[k], k)) return 0;
  }
  for (unsigned k = 1; k < fields; ++k) {
    if (fl.counterpart[k].size() != fl.first.size()) return 0;
  }
  // Each field's loads and stores come before the next field's, as they will in the new loop,
  // and every access is one field's.
  unsigned last = 0;
  for (Instruction* access : accesses) {
    auto at = fl.field_of.find(access);
    if (at == fl.field_of.end() || at->second < last) return 0;
    last = at->second;
  }
  // Those are stores to a variable of this module that nothing takes the address of, such as
  // the built-ins: no other access of the loop can reach it.
  for (const auto& [store, last] : invariant) {
    auto* g = dyn_cast<GlobalVariable>(getUnderlyingObject(store->getPointerOperand()));
    if (!g || !address_never_taken(*g)) return 0;
    for (Instruction* access : accesses) {
      if (getUnderlyingObject(getLoadStorePointerOperand(access)) == g) return 0;
    }
  }
  // The fields' work uses nothing else of the loop's but the addresses of its accesses.
  for (const auto& [i, k] : fl.field_of) {
    for (User* user : i->users()) {
      auto field = fl.field_of.find(cast<Instruction>(user));
      if (field == fl.field_of.end() || field->second != k) return 0;
    }
  }
  // Every other instruction of the loop computes addresses, counts the iterations or is unused.
  for (BasicBlock* b : order) {
    for (Instruction& i : *b) {
      if (fl.field_of.count(&i) || i.isTerminator() || isa<PHINode>(i)) continue;
      const bool left = llvm::any_of(invariant, [&](const auto& s) { return s.first == &i; });
      if (i.mayHaveSideEffects() && !isa<IntrinsicInst>(i) && !left) return 0;
    }
  }
  // The new loop: index j from 0 over fields times as many iterations, each access at the first
  // field's address plus j elements. Counted in 64 bits at least, which cannot overflow: each
  // iteration stores to a field of its own, at an address of its own.
  Type* wide = taken->getType()->getIntegerBitWidth() >= 64
                   ? taken->getType()
                   : IntegerType::get(preheader->getContext(), 64);
  SCEVExpander expander(se, layout, "fields");
  const SCEV* count =
      se.getMulExpr(se.getAddExpr(se.getZeroExtendExpr(taken, wide), se.getOne(wide)),
                    se.getConstant(wide, fields));
  SmallVector<std::pair<Instruction*, Value*>, 16> starts;
  for (Instruction* i : fl.first) {
    if (!isa<LoadInst>(i) && !isa<StoreInst>(i)) continue;
    const SCEV* start = fl.address(i)->getStart();
    if (!safe_to_expand(start, se, expander)) return 0;
    starts.push_back({i, nullptr});
  }
  if (!safe_to_expand(count, se, expander)) return 0;
  for (const auto& [phi, last] : leaving) {
    if (!safe_to_expand(last, se, expander)) return 0;
  }
  for (const auto& [store, last] : invariant) {
    if (!safe_to_expand(last, se, expander)) return 0;
  }
  Instruction* before = preheader->getTerminator();
#if LLVM_VERSION_MAJOR < 15
  const SCEVPredicate& assumed = fl.pse.getUnionPredicate();
#else
  const SCEVPredicate& assumed = fl.pse.getPredicate();
#endif
  if (!assumed.isAlwaysTrue()) {
    // The loop is entered only where the assumptions hold, from a branch that can go elsewhere.
    BasicBlock* entry = preheader->getSinglePredecessor();
    auto* choice = entry ? dyn_cast<BranchInst>(entry->getTerminator()) : nullptr;
    if (!choice || !choice->isConditional() || choice->getSuccessor(0) != preheader ||
        choice->getSuccessor(1) == preheader || preheader->size() != 1) {
      return 0;
    }
    Value* fails = expander.expandCodeForPredicate(&assumed, choice);
    IRBuilder<> b(choice);
    choice->setCondition(b.CreateAnd(choice->getCondition(), b.CreateNot(fails)));
  }
  for (const auto& [phi, last] : leaving) {
    phi->setIncomingValueForBlock(latch, expander.expandCodeFor(last, phi->getType(), before));
  }
  if (!invariant.empty()) {
    BasicBlock* after = SplitEdge(latch, loop.getExitBlock(), &dt, &li);
    for (const auto& [store, last] : invariant) {
      Value* v = expander.expandCodeFor(last, store->getValueOperand()->getType(), before);
      Value* was = store->getValueOperand();
      store->moveBefore(after->getTerminator());
      store->setOperand(0, v);
      RecursivelyDeleteTriviallyDeadInstructions(was);
    }
  }
  for (auto& [i, start] : starts) {
    start = expander.expandCodeFor(fl.address(i)->getStart(),
                                   getLoadStorePointerOperand(i)->getType(), before);
  }
  Value* end = expander.expandCodeFor(count, wide, before);
  IRBuilder<> b(&*loop.getHeader()->getFirstInsertionPt());
  PHINode* j = PHINode::Create(wide, 2, "field", &loop.getHeader()->front());
  auto* branch = cast<BranchInst>(latch->getTerminator());
  b.SetInsertPoint(branch);
  Value* next = b.CreateAdd(j, ConstantInt::get(wide, 1), "field.next", true, true);
  j->addIncoming(ConstantInt::get(wide, 0), preheader);
  j->addIncoming(next, latch);
  Value* more = b.CreateICmpULT(next, end);
  const bool stays = branch->getSuccessor(0) == loop.getHeader();
  Value* old = branch->getCondition();
  branch->setCondition(stays ? more : b.CreateNot(more));
  for (auto& [i, start] : starts) {
    b.SetInsertPoint(i);
    Value* pointer = b.CreateInBoundsGEP(getLoadStoreType(i), start, j);
    const unsigned operand = isa<StoreInst>(i) ? 1 : 0;
    Value* was = i->getOperand(operand);
    i->setOperand(operand, pointer);
    // Its type-based alias tag and alignment were the first field's; it now reaches every field.
    i->dropUnknownNonDebugMetadata();
    if (auto* load = dyn_cast<LoadInst>(i))
      load->setAlignment(commonAlignment(load->getAlign(), fl.size));
    if (auto* store = dyn_cast<StoreInst>(i))
      store->setAlignment(commonAlignment(store->getAlign(), fl.size));
    RecursivelyDeleteTriviallyDeadInstructions(was);
  }
  for (unsigned k = 1; k < fields; ++k) {
    for (const auto& [a, i] : fl.counterpart[k]) i->dropAllReferences();
  }
  for (unsigned k = 1; k < fields; ++k) {
    for (const auto& [a, i] : fl.counterpart[k]) i->eraseFromParent();
  }
  RecursivelyDeleteTriviallyDeadInstructions(old);
  // What computed the old addresses and counted the old iterations.
  for (BasicBlock* b : loop.blocks()) {
    for (Instruction& i : make_early_inc_range(reverse(*b))) {
      if (isInstructionTriviallyDead(&i)) i.eraseFromParent();
    }
  }
  for (PHINode& phi : make_early_inc_range(loop.getHeader()->phis())) {
    if (&phi != j) RecursivelyDeleteDeadPHINode(&phi);
  }
  se.forgetLoop(&loop);
  return fields;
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

// The analyses of a function as it is now, and its loop with the given header (null where that
// is no longer a loop's header).
struct Analyses {
  Analyses(Function& f, TargetLibraryInfo& tli, BasicBlock* header)
      : dt(f), li(dt), ac(f), se(f, tli, ac, dt, li), loop(li.getLoopFor(header)) {
    if (loop && loop->getHeader() != header) loop = nullptr;
  }
  DominatorTree dt;
  LoopInfo li;
  AssumptionCache ac;
  ScalarEvolution se;
  Loop* loop;
};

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
    SmallVector<BasicBlock*, 8> whole;
    while (!todo.empty() && versions < kMaxVersions) {
      Analyses a(f, tli, todo.pop_back_val());
      Loop* loop = a.loop;
      if (!loop) continue;
      DominatorTree& dt = a.dt;
      LoopInfo& li = a.li;
      ScalarEvolution& se = a.se;
      changed |= simplifyLoop(loop, &dt, &li, &se, &a.ac, nullptr, false);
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
      whole.push_back(todo.back());
      // The original loop now follows the first copy's check.
      todo.push_back(version_loop(*loop, g, false, never, li, dt));
      versions += 2;
      changed = true;
    }
    // The copies where the guard holds are the kernel's work on every thread of a block.
    OptimizationRemarkEmitter& remarks = am.getResult<OptimizationRemarkEmitterAnalysis>(f);
    for (BasicBlock* header : whole) {
      if (Analyses before(f, tli, header); before.loop) changed |= flatten_branches(*before.loop);
      Analyses a(f, tli, header);
      Loop* loop = a.loop;
      if (!loop) continue;
      const DebugLoc where = loop->getStartLoc();
      if (const unsigned fields = loop_over_fields(*loop, a.se, a.dt, a.li)) {
        changed = true;
        remarks.emit([&] {
          return OptimizationRemark("kernel-loops", "FieldLoop", where, header)
                 << "loop over the " << ore::NV("Fields", fields) << " fields of each element";
        });
      }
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
