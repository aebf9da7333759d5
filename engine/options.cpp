// Integer option registry: ids bound to variables, validation and an
// 8-level save/restore stack.
#include <vector>

#include "engine/engine_options.h"
#include "engine/file_format.h"
#include "engine/file_format_internal.h"

namespace {

struct TOptionTable {
  std::vector<int32_t*> Vars;
  std::vector<std::vector<int32_t>> Stack;  // snapshots, innermost last

  TOptionTable() : Vars(256, nullptr) {
    Vars[ImagingColorReductionMask] = &ColorReductionMask;
    Vars[ImagingLoadOverrideFormat] = &LoadOverrideFormat;
    Vars[ImagingSaveOverrideFormat] = &SaveOverrideFormat;
    Vars[ImagingBinaryThreshold] = &BinaryThreshold;
  }

  int32_t* Find(int32_t Id) const {
    if (Id < 0 || size_t(Id) >= Vars.size()) return nullptr;
    return Vars[size_t(Id)];
  }
};

// The engine's own options are bound when the table comes to life, so they
// exist before any format registers its ones.
TOptionTable& Options() {
  static TOptionTable Table;
  return Table;
}

}  // namespace

bool RegisterOption(int32_t OptionId, int32_t* Variable) {
  if (OptionId < 0 || !Variable) return false;
  TOptionTable& t = Options();
  if (size_t(OptionId) >= t.Vars.size()) t.Vars.resize(size_t(OptionId) + 256, nullptr);
  t.Vars[size_t(OptionId)] = Variable;
  return true;
}

bool SetOption(int32_t OptionId, int32_t Value) {
  EnsureFileFormats();
  int32_t* var = Options().Find(OptionId);
  if (!var) return false;
  switch (OptionId) {
    case ImagingColorReductionMask:
      Value = Value < 0 ? 0 : Value > 255 ? 255 : Value;
      break;
    case ImagingLoadOverrideFormat:
    case ImagingSaveOverrideFormat:
      if (!FindDescriptor(TImageFormat(Value))) Value = ifUnknown;
      break;
    default:
      break;
  }
  *var = Value;
  return true;
}

int32_t GetOption(int32_t OptionId) {
  EnsureFileFormats();
  int32_t* var = Options().Find(OptionId);
  return var ? *var : InvalidOption;
}

bool PushOptions() {
  EnsureFileFormats();
  TOptionTable& t = Options();
  if (t.Stack.size() >= size_t(OptionStackDepth)) return false;
  std::vector<int32_t> snap(t.Vars.size(), 0);
  for (size_t i = 0; i < t.Vars.size(); ++i)
    if (t.Vars[i]) snap[i] = *t.Vars[i];
  t.Stack.push_back(std::move(snap));
  return true;
}

bool PopOptions() {
  EnsureFileFormats();
  TOptionTable& t = Options();
  if (t.Stack.empty()) return false;
  const std::vector<int32_t>& snap = t.Stack.back();
  // Options registered after the push have no saved value and keep theirs.
  for (size_t i = 0; i < t.Vars.size() && i < snap.size(); ++i)
    if (t.Vars[i]) *t.Vars[i] = snap[i];
  t.Stack.pop_back();
  return true;
}
