/*
 * Builds the catalogue of benchmark operations and the code that prepares each one. Preparing an
 * operation sets up a machine, for reads, walks and queries with a named store and an index mode,
 * for writes with a fresh machine, and returns a closure that does one unit of work and reports
 * its service calls. Reads and walks are tried once during preparation, so a wrong answer shows up
 * before any timing starts. The closures hold raw pointers into the prepared machine and must not
 * be called once it is gone.
 */
#include "bench/operations.h"

#include <cstring>
#include <memory>

#include "bench/current_machine.h"

namespace bench {
namespace {

// Capacity in bytes of the buffer for direct reads, and the size offered on each of those calls.
constexpr UINTN kDataArea = 4096;

void Check(EFI_STATUS got, EFI_STATUS want, const std::string& what) {
  if (got != want) Fail(what + ": unexpected status");
}

// GetVariable of names cycled from a list, through the buffer or directly.
OperationFn GetVariableOp(const std::string& store, IndexMode mode, bool direct, bool hit) {
  Machine& m = Use(store, mode);
  // Held by shared pointer because copying a std::function copies its captures: the copies then
  // share one list, and likewise one cursor.
  auto names = std::make_shared<std::vector<VarSpec>>(hit ? HitOrder(store) : Misses());
  const EFI_STATUS want = hit ? EFI_SUCCESS : EFI_NOT_FOUND;
  if (direct) {
    // The names are converted ahead of time, so that the measured direct call does not include the
    // conversion.
    auto ucs = std::make_shared<std::vector<std::vector<CHAR16>>>();
    for (const auto& v : *names) ucs->push_back(Ucs2(v.Name));
    auto data = std::make_shared<std::vector<std::uint8_t>>(kDataArea);
    auto next = std::make_shared<std::size_t>(0);
    EFI_SMM_VARIABLE_PROTOCOL* p = &m.Direct();
    OperationFn op = [p, names, ucs, data, next]() -> std::uint64_t {
      // The cursor runs on and wraps by the modulo: with 3 names the indices go 0, 1, 2, 0.
      const std::size_t i = (*next)++ % names->size();
      EFI_GUID guid = (*names)[i].Guid;
      UINT32 attributes = 0;
      // The size is in and out: the call replaces it with the variable's length, so it has to be
      // set to the full capacity before each call.
      UINTN size = kDataArea;
      (void)p->SmmGetVariable((*ucs)[i].data(), &guid, &attributes, &size, data->data());
      return 1;
    };
    // The first pass checks every answer.
    for (std::size_t i = 0; i < names->size(); ++i) {
      EFI_GUID guid = (*names)[i].Guid;
      UINT32 attributes = 0;
      UINTN size = kDataArea;
      Check(p->SmmGetVariable((*ucs)[i].data(), &guid, &attributes, &size, data->data()), want,
            "direct GetVariable");
    }
    return op;
  }
  auto next = std::make_shared<std::size_t>(0);
  sim::CommClient* c = &m.Client();
  // Checks each name once, as the direct path does; the cursor is not touched, so measuring starts
  // at the first name.
  for (const auto& v : *names) {
    std::vector<std::uint8_t> data;
    UINT32 attributes = 0;
    Check(c->GetVariable(v.Name, v.Guid, &attributes, &data, 1024).Status, want, "GetVariable through the buffer");
  }
  return [c, names, next]() -> std::uint64_t {
    const VarSpec& v = (*names)[(*next)++ % names->size()];
    std::vector<std::uint8_t> data;
    UINT32 attributes = 0;
    (void)c->GetVariable(v.Name, v.Guid, &attributes, &data, 1024);
    return 1;
  };
}

// One whole GetNextVariableName walk; returns the calls it took.
OperationFn WalkOp(const std::string& store, IndexMode mode, bool direct) {
  Machine& m = Use(store, mode);
  const std::size_t expected = StoreVariables(store).size();
  OperationFn op;
  if (direct) {
    EFI_SMM_VARIABLE_PROTOCOL* p = &m.Direct();
    auto name = std::make_shared<std::vector<CHAR16>>(512);
    op = [p, name]() -> std::uint64_t {
      (*name)[0] = 0;
      EFI_GUID guid{};
      std::uint64_t calls = 0;
      for (;;) {
        // Reset to the full 1024 bytes for each call, since the service may overwrite it. The name
        // and GUID, by contrast, must carry over, because they tell the service where to continue.
        UINTN size = name->size() * sizeof(CHAR16);
        ++calls;
        if (p->SmmGetNextVariableName(&size, name->data(), &guid) != EFI_SUCCESS) return calls;
      }
    };
  } else {
    sim::CommClient* c = &m.Client();
    op = [c]() -> std::uint64_t {
      std::u16string name;
      EFI_GUID guid{};
      std::uint64_t calls = 0;
      for (;;) {
        ++calls;
        if (c->GetNextVariableName(&name, &guid).Status != EFI_SUCCESS) return calls;
      }
    };
  }
  const std::uint64_t calls = op();
  // The call that ends the walk is counted too, so 100 variables need at least 101 calls. More are
  // accepted, as the store can also hold variables that start-up wrote. Because any status but
  // success ends a walk, this count is what tells a complete one from one cut short.
  if (calls < expected + 1) Fail("the walk of " + store + " ended early");
  return op;
}

OperationFn QueryOp(const std::string& store, bool direct) {
  Machine& m = Use(store, IndexMode::On);
  if (direct) {
    EFI_SMM_VARIABLE_PROTOCOL* p = &m.Direct();
    return [p]() -> std::uint64_t {
      UINT64 maxStorage = 0, remaining = 0, maxVariable = 0;
      (void)p->SmmQueryVariableInfo(kNvBsRt, &maxStorage, &remaining, &maxVariable);
      return 1;
    };
  }
  sim::CommClient* c = &m.Client();
  return [c]() -> std::uint64_t {
    UINT64 maxStorage = 0, remaining = 0, maxVariable = 0;
    (void)c->QueryVariableInfo(kNvBsRt, &maxStorage, &remaining, &maxVariable);
    return 1;
  };
}

// A write on a machine of its own over the 100-variable store.
OperationFn WriteOp(const std::string& kind) {
  const Bytes& image = StoreImage("lookup-100");
  // Writes change the store, so they get a machine of their own instead of one obtained through
  // Use.
  Machine* m = &Fresh(StoreShape{}, image);
  auto n = std::make_shared<std::uint32_t>(0);
  VarSpec base{u"BenchmarkRecord", kBenchGuid, kNvBsRt, Filler(64, 1)};
  // The record is created here, so that the measured writes update an existing variable.
  m->MustSet(base);
  if (kind == "update-same") return [m, base]() -> std::uint64_t { return m->Set(base), 1; };
  if (kind == "update-changed") {
    // The lambda is mutable because it changes its own copy of the record; the counter gives
    // Filler 8, 9, 10 and so on, where the first write used 1.
    return [m, base, n]() mutable -> std::uint64_t {
      base.Data = Filler(64, ++*n + 7);
      return m->Set(base), 1;
    };
  }
  // No return follows, so Fail must not come back for an unknown kind.
  Fail("unknown write " + kind);
}

// Only names and closures are made here; no machine is set up until an operation's Prepare runs.
// The closures capture by value because they run long after the loop variables are gone.
std::vector<Operation> Build() {
  std::vector<Operation> ops;
  const char* stores[] = {"lookup-100", "lookup-1000", "lookup-2000", "churned"};
  for (const char* store : stores) {
    for (IndexMode mode : {IndexMode::On, IndexMode::Off}) {
      for (bool direct : {false, true}) {
        for (bool hit : {true, false}) {
          const std::string name = std::string("GetVariable/") + store + (direct ? "/direct" : "/comm") +
                                   (mode == IndexMode::On ? "/index-on" : "/index-off") + (hit ? "/hit" : "/miss");
          const std::string s = store;
          ops.push_back({name, [s, mode, direct, hit] { return GetVariableOp(s, mode, direct, hit); }});
        }
      }
    }
  }
  for (const char* store : stores) {
    for (IndexMode mode : {IndexMode::On, IndexMode::Off}) {
      for (bool direct : {false, true}) {
        const std::string name = std::string("Walk/") + store + (direct ? "/direct" : "/comm") +
                                 (mode == IndexMode::On ? "/index-on" : "/index-off");
        const std::string s = store;
        ops.push_back({name, [s, mode, direct] { return WalkOp(s, mode, direct); }});
      }
    }
  }
  // The sizes between, for the curves against store size: direct calls only.
  for (const char* store : {"lookup-500", "lookup-1500"}) {
    for (IndexMode mode : {IndexMode::On, IndexMode::Off}) {
      for (bool hit : {true, false}) {
        const std::string name = std::string("GetVariable/") + store + "/direct" +
                                 (mode == IndexMode::On ? "/index-on" : "/index-off") + (hit ? "/hit" : "/miss");
        const std::string s = store;
        ops.push_back({name, [s, mode, hit] { return GetVariableOp(s, mode, true, hit); }});
      }
    }
  }
  // A store filled with the smallest variables: the index holds every one.
  for (IndexMode mode : {IndexMode::On, IndexMode::Off}) {
    for (bool hit : {true, false}) {
      const std::string name = std::string("GetVariable/brim/direct") +
                               (mode == IndexMode::On ? "/index-on" : "/index-off") + (hit ? "/hit" : "/miss");
      ops.push_back({name, [mode, hit] { return GetVariableOp("brim", mode, true, hit); }});
    }
  }
  for (const char* store : {"lookup-500", "lookup-1000", "lookup-1500"}) {
    const std::string s = store;
    ops.push_back({std::string("QueryVariableInfo/") + store + "/direct", [s] { return QueryOp(s, true); }});
  }
  // Together with the three stores above, this gives direct queries at five sizes from 100 to
  // 2000; the buffer path is measured only at the two ends.
  for (const char* store : {"lookup-100", "lookup-2000"}) {
    for (bool direct : {false, true}) {
      const std::string s = store;
      ops.push_back({std::string("QueryVariableInfo/") + store + (direct ? "/direct" : "/comm"),
                     [s, direct] { return QueryOp(s, direct); }});
    }
  }
  ops.push_back({"SetVariable/comm/update-same", [] { return WriteOp("update-same"); }});
  ops.push_back({"SetVariable/comm/update-changed", [] { return WriteOp("update-changed"); }});
  return ops;
}

}  // namespace

const std::vector<Operation>& Operations() {
  // Built on the first call and kept until the program exits, so references to its elements stay
  // valid between calls.
  static const std::vector<Operation> ops = Build();
  return ops;
}

}  // namespace bench
