// The order of a folder's pictures, chosen by the user and kept in the
// settings: the tree's file rows, the thumbnail strip and grid and the
// browsing keys all take it from here (through app/document/file_order.h).
#pragma once

#include <QCollator>
#include <QFileInfo>
#include <QModelIndex>
#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

#include "app/document/date_taken.h"
#include "app/document/file_order.h"

class QActionGroup;
class QFileSystemModel;
class TMainForm;
class TSettingsFile;

class TSortRoom {
 public:
  explicit TSortRoom(TMainForm& Form);

  // Registers the commands; the tree's rows follow the order from then on.
  void Build();
  TSortOrder Order() const { return FOrder; }
  // Re-sorts the tree, the strip and the grid and keeps the choice.
  void SetOrder(const TSortOrder& Order);

  // Paths of pictures in the order, in place.
  void Sort(QStringList& Paths);
  // The tree's rows: two files of the file system model.
  bool Less(const QFileSystemModel& Model, const QModelIndex& A, const QModelIndex& B);

  TDateTakenCache& DateCache() { return FDates; }

  void Read(const TSettingsFile& Settings);
  void Write(std::vector<std::pair<QString, QString>>& Lines) const;

 private:
  TFileFacts Facts(const QString& Path, const QString& Name, int64_t Size, int64_t MtimeMs);
  void ShowOrder();

  TMainForm& F;
  TSortOrder FOrder;
  QCollator FCollator;
  TDateTakenCache FDates;
  QActionGroup* FKeys = nullptr;
};
