/*
 * Holds the sort order of pictures and applies it wherever files are listed. A command changes one
 * part of the order and passes it to SetOrder(), which stores it, reports a change to the
 * settings, and makes the tree, strip and grid list again. Path lists go through Sort(), tree rows
 * through Less(), and both hand their facts to CompareFiles() with the same order and collator, so
 * the views agree. Build() must run before the tree follows the order.
 */
#include "app/sort_room.h"

#include <QAction>
#include <QActionGroup>
#include <QDateTime>
#include <QFileSystemModel>
#include <algorithm>

#include "app/folder_tree.h"
#include "app/language.h"
#include "app/main_form.h"
#include "app/settings_file.h"
#include "app/thumbnail_strip.h"
#include "app/window_helpers.h"

namespace {

// One sort command: the key it selects, its name in the action table, the index of its text and
// its digit. Build(), ShowOrder() and SetOrder() walk the same table, so a new key needs a single
// new row.
struct TKeyAction {
  TSortKey Key;
  const char* Name;
  int Text;
  Qt::Key Digit;  // with Alt
};
const TKeyAction KeyActions[] = {{TSortKey::Name, "ActSortByName", ltActSortByName, Qt::Key_1},
                                 {TSortKey::DateTaken, "ActSortByDateTaken", ltActSortByDateTaken, Qt::Key_2},
                                 {TSortKey::Modified, "ActSortByModified", ltActSortByModified, Qt::Key_3},
                                 {TSortKey::Size, "ActSortBySize", ltActSortBySize, Qt::Key_4},
                                 {TSortKey::Type, "ActSortByType", ltActSortByType, Qt::Key_5}};

}  // namespace

TSortRoom::TSortRoom(TMainForm& Form) : F(Form) {
  // Digits compare as numbers: "img2" comes before "img10".
  FCollator.setNumericMode(true);
  FCollator.setCaseSensitivity(Qt::CaseInsensitive);
}

void TSortRoom::Build() {
  FKeys = new QActionGroup(&F);
  FKeys->setExclusive(true);
  for (const TKeyAction& k : KeyActions) {
    const TSortKey key = k.Key;
    QAction* a = F.FActions.Add(k.Name, {QKeySequence(Qt::ALT | k.Digit)}, [this, key] {
      // Starts from the current order and replaces the key alone, so the direction survives a
      // change of key.
      TSortOrder o = FOrder;
      o.Key = key;
      SetOrder(o);
    }, k.Text);
    a->setCheckable(true);
    a->setAutoRepeat(false);
    FKeys->addAction(a);
  }
  QAction* down = F.FActions.Add("ActSortDescending", {QKeySequence(Qt::ALT | Qt::Key_0)}, [this] {
    TSortOrder o = FOrder;
    // The direction is read from the action's check mark; the key stays as it is.
    o.Descending = F.FActions.Find("ActSortDescending")->isChecked();
    SetOrder(o);
  }, ltActSortDescending);
  down->setCheckable(true);
  down->setAutoRepeat(false);
  ShowOrder();
  // The tree's filter calls back for each pair of rows and Less() reads FOrder at that moment. A
  // new order therefore needs no new callback, just an invalidate().
  F.FTreePane.Filter()->FileLess = [this](const QModelIndex& A, const QModelIndex& B) {
    return Less(*F.FTreePane.Model(), A, B);
  };
  // The column is chosen once, here; later changes of order only invalidate the filter.
  F.FTreePane.Filter()->sort(0);
}

// Sets the marks from FOrder, which is the one source of the state. setChecked() emits toggled()
// but not triggered(). Actions that are not registered are skipped, so this can run before
// Build().
void TSortRoom::ShowOrder() {
  for (const TKeyAction& k : KeyActions)
    if (QAction* a = F.FActions.Find(k.Name)) a->setChecked(k.Key == FOrder.Key);
  if (QAction* a = F.FActions.Find("ActSortDescending")) a->setChecked(FOrder.Descending);
}

void TSortRoom::SetOrder(const TSortOrder& Order) {
  const bool changed = !(Order == FOrder);
  // Stored before anything is listed again, because the comparisons below read FOrder.
  FOrder = Order;
  ShowOrder();
  // The marks are refreshed even for an unchanged order; saving, listing again and the status
  // message are not needed then.
  if (!changed) return;
  F.FSettings.Changed();
  F.FTreePane.Filter()->invalidate();
  // The strip and the grid list the folder again in the new order, the
  // picture they had marked still marked.
  if (F.Strip && F.Strip->Shown()) {
    const QString current = F.LastFile();
    const QFileInfo info(current);
    // The last file may itself be a folder, which then is the folder to list; for a file it is the
    // parent, and with nothing loaded the strip is emptied.
    const QString folder = current.isEmpty() ? QString() : info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    F.Strip->Model().SetFiles(folder.isEmpty() ? QStringList() : F.FolderPictures(folder));
    F.Strip->SetCurrent(current);
  }
  if (F.Grid && F.Grid->isVisible()) {
    TThumbnailModel& model = F.Grid->Model();
    // Read before SetFiles(), whose model reset drops the current index.
    const QString marked = model.data(F.Grid->currentIndex(), Qt::UserRole).toString();
    const QStringList files = model.Files();
    // The grid's folder is taken from its first file, so an empty grid has nothing to list again.
    if (!files.isEmpty()) {
      model.SetFiles(F.FolderPictures(QFileInfo(files.first()).absolutePath()));
      const int row = int(model.Files().indexOf(marked));
      // The marked file may have gone from the folder since; then nothing is selected.
      if (row >= 0) {
        F.Grid->selectionModel()->setCurrentIndex(model.index(row), QItemSelectionModel::ClearAndSelect);
        F.Grid->scrollTo(model.index(row), QAbstractItemView::PositionAtCenter);
      }
    }
  }
  // The new order in the status bar ("Sort by size ↑").
  for (const TKeyAction& k : KeyActions)
    if (k.Key == FOrder.Key) F.FStatus.SetMessage(F.LangText(k.Text) + (FOrder.Descending ? " \u2193" : " \u2191"));
}

// Gathers what CompareFiles() needs for one file. The date taken is looked up in date order alone,
// as that may mean opening the file.
TFileFacts TSortRoom::Facts(const QString& Path, const QString& Name, int64_t Size, int64_t MtimeMs) {
  TFileFacts f;
  f.Name = S(Name);
  f.Size = Size;
  // Milliseconds to nanoseconds: 5 ms become 5,000,000.
  f.MtimeNs = MtimeMs * 1000000;
  // Only pictures are opened for a date; other files of the tree's folders
  // go by their time.
  if (FOrder.Key == TSortKey::DateTaken && IsLoadable(Name)) f.Taken = FDates.Get(S(Path), f.MtimeNs, Size);
  return f;
}

// Collects the facts and a collation key for each path, sorts a list of indices, then builds the
// result from it. Facts are read once per file instead of once per comparison.
void TSortRoom::Sort(QStringList& Paths) {
  struct TItem {
    QString Path, Name;
    QCollatorSortKey NameKey;
    TFileFacts Facts;
  };
  std::vector<TItem> items;
  items.reserve(size_t(Paths.size()));
  // Names and types need no look at the file itself.
  const bool stat = FOrder.Key != TSortKey::Name && FOrder.Key != TSortKey::Type;
  for (const QString& p : Paths) {
    // Without a '/' lastIndexOf() gives -1, and mid(0) is the whole text.
    const QString name = p.mid(p.lastIndexOf('/') + 1);
    TFileFacts facts;
    if (stat) {
      const QFileInfo info(p);
      facts = Facts(p, name, info.size(), info.lastModified().toMSecsSinceEpoch());
    } else {
      facts.Name = S(name);
    }
    // Comparing prepared sort keys is cheaper than collating the same names again and again during
    // the sort.
    items.push_back({p, name, FCollator.sortKey(name), std::move(facts)});
  }
  // The name comparison receives facts and not items; the tag leads from them back to the item, so
  // the facts of items[3] carry 3. It must equal the position, and items must not be reordered
  // afterwards.
  for (size_t i = 0; i < items.size(); ++i) items[i].Facts.Tag = i;
  const TNameCompare names = [&items](const TFileFacts& A, const TFileFacts& B) {
    return items[A.Tag].NameKey.compare(items[B.Tag].NameKey);
  };
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting indices leaves items in place, as the tags require. Files that compare equal keep the
  // order they came in.
  std::stable_sort(order.begin(), order.end(), [&](size_t A, size_t B) {
    return CompareFiles(items[A].Facts, items[B].Facts, FOrder, names) < 0;
  });
  QStringList sorted;
  sorted.reserve(Paths.size());
  for (size_t i : order) sorted << items[i].Path;
  Paths = std::move(sorted);
}

// Compares two rows by the same rules as Sort(), but gathers the facts for each call, since the
// filter asks about one pair at a time.
bool TSortRoom::Less(const QFileSystemModel& Model, const QModelIndex& A, const QModelIndex& B) {
  const QString an = Model.fileName(A), bn = Model.fileName(B);
  // The model learns sizes and times in the background; a row it has not
  // looked at yet is asked for them directly.
  auto facts = [&](const QModelIndex& I, const QString& Name) {
    const QString path = Model.filePath(I);
    QDateTime modified = Model.lastModified(I);
    qint64 size = Model.size(I);
    if (!modified.isValid()) {
      const QFileInfo info(path);
      modified = info.lastModified();
      size = info.size();
    }
    return Facts(path, Name, size, modified.toMSecsSinceEpoch());
  };
  const TFileFacts a = facts(A, an), b = facts(B, bn);
  // Ignores its arguments and compares the two names of this call, so it belongs to this pair in
  // this order.
  const TNameCompare names = [&](const TFileFacts&, const TFileFacts&) { return FCollator.compare(an, bn); };
  return CompareFiles(a, b, FOrder, names) < 0;
}

void TSortRoom::Read(const TSettingsFile& Settings) {
  // Starts from the default order: a missing or unknown word leaves the default key, a missing or
  // unparsable flag means ascending.
  TSortOrder o;
  if (auto v = Settings.Value("SortBy"))
    if (auto key = ParseSortKey(S(v->trimmed()))) o.Key = *key;
  o.Descending = Settings.Bool("SortDescending").value_or(false);
  // Assigned directly instead of through SetOrder(), so reading the settings neither marks them as
  // changed nor puts a message in the status bar.
  FOrder = o;
  ShowOrder();
  F.FTreePane.Filter()->invalidate();
}

void TSortRoom::Write(std::vector<std::pair<QString, QString>>& Lines) const {
  if (FOrder == TSortOrder{}) return;  // the natural name order needs no line
  // Both lines are written when either part differs from the default: names in descending order
  // still give a "SortBy" line.
  Lines.push_back({"SortBy", SortKeyWord(FOrder.Key)});
  Lines.push_back({"SortDescending", TSettingsFile::BoolText(FOrder.Descending)});
}
