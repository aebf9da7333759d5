/*
 * Turns the document's property fields into one HTML table shown in a single label, and keeps the
 * same content as plain rows for lookup. Refresh does the rebuilding; it runs when the panel is
 * shown and when the picture changes while the panel is visible, and returns early if nothing it
 * depends on has changed. FShown holds what the user chose, while the widget's own visibility can
 * differ from it in full screen. The width lives in FWidth, which dragging the splitter and the
 * settings set and PlaceSplitter applies.
 */
#include "app/properties_panel.h"

#include <algorithm>

#include <QAction>
#include <QDateTime>
#include <QDesktopServices>
#include <QEvent>
#include <QLabel>
#include <QLocale>
#include <QScrollArea>
#include <QSplitter>
#include <QVBoxLayout>

#include "app/language.h"
#include "app/main_form.h"
#include "app/settings_file.h"
#include "app/window_helpers.h"

namespace {

struct TLabelText {
  TPropertyLabel Label;
  int Text;
};

// Every field's name in the language table.
constexpr TLabelText LabelTexts[] = {
    {TPropertyLabel::FileName, ltPropFileName},
    {TPropertyLabel::Folder, ltPropFolder},
    {TPropertyLabel::FileSize, ltPropFileSize},
    {TPropertyLabel::Modified, ltPropModified},
    {TPropertyLabel::Dimensions, ltPropDimensions},
    {TPropertyLabel::FileFormat, ltPropFileFormat},
    {TPropertyLabel::DataFormat, ltPropDataFormat},
    {TPropertyLabel::Frames, ltPropFrames},
    {TPropertyLabel::ColourProfile, ltPropColourProfile},
    {TPropertyLabel::CameraMake, ltPropCameraMake},
    {TPropertyLabel::CameraModel, ltPropCameraModel},
    {TPropertyLabel::Lens, ltPropLens},
    {TPropertyLabel::ExposureTime, ltPropExposureTime},
    {TPropertyLabel::FNumber, ltPropFNumber},
    {TPropertyLabel::Iso, ltPropIso},
    {TPropertyLabel::FocalLength, ltPropFocalLength},
    {TPropertyLabel::FocalLength35, ltPropFocalLength35},
    {TPropertyLabel::Flash, ltPropFlash},
    {TPropertyLabel::DateTaken, ltPropDateTaken},
    {TPropertyLabel::Gps, ltPropGps},
    {TPropertyLabel::ExifDamaged, ltPropExifBlock},
    {TPropertyLabel::Title, ltPropTitle},
    {TPropertyLabel::Rating, ltPropRating},
    {TPropertyLabel::Keywords, ltPropKeywords},
    {TPropertyLabel::XmpDamaged, ltPropXmpBlock},
    {TPropertyLabel::FrameCount, ltPropFrames},
    {TPropertyLabel::FrameDelays, ltPropFrameDelays},
    {TPropertyLabel::Duration, ltPropDuration},
    {TPropertyLabel::LoopCount, ltPropLoopCount},
};

// Linear search of the table above. A label without an entry there gives -1, so a new
// TPropertyLabel needs its line in LabelTexts.
int LabelText(TPropertyLabel Label) {
  for (const TLabelText& l : LabelTexts)
    if (l.Label == Label) return l.Text;
  return -1;
}

// There is no default case, so a compiler that checks switches over enums can point out a section
// added later. The -1 is reached only by a value outside these cases.
int SectionText(TPropertySection Section) {
  switch (Section) {
    case TPropertySection::File: return ltPropSectionFile;
    case TPropertySection::Picture: return ltPropSectionPicture;
    case TPropertySection::Exif: return ltPropSectionExif;
    case TPropertySection::Xmp: return ltPropSectionXmp;
    case TPropertySection::Animation: return ltPropSectionAnimation;
  }
  return -1;
}

// Long runs without a space (file names, folders) get break chances, after
// a separator where there is one, so they wrap instead of widening the panel.
QString Breakable(const QString& Text) {
  QString out;
  int run = 0;
  for (const QChar c : Text) {
    out += c;
    // Counts the UTF-16 units since the last space or inserted break.
    run = c.isSpace() ? 0 : run + 1;
    // A break after the first half of a surrogate pair would tear the character apart, so the test
    // waits for the second half.
    if (c.isHighSurrogate()) continue;
    // In "/home/user/pictures/a.jpg" the slashes at 1, 6 and 11 come too early and the one at 20
    // gets the break. A run of 30 letters is cut after the 24th.
    if ((run >= 12 && QStringLiteral("/_-.,").contains(c)) || run >= 24) {
      out += QChar(0x200B);
      run = 0;
    }
  }
  return out;
}

}  // namespace

TPropertiesPanel::TPropertiesPanel(TMainForm& Form, QWidget* Parent) : QWidget(Parent), F(Form) {
  setObjectName("PropertiesPanel");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  FScroll = new QScrollArea(this);
  FScroll->setObjectName("PropertiesScroll");
  // The label takes the width of the viewport and there is no horizontal scroll bar, so text that
  // cannot wrap would be cut off. That is why Refresh passes values through Breakable.
  FScroll->setWidgetResizable(true);
  FScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  FScroll->setFrameShape(QFrame::NoFrame);
  FText = new QLabel(FScroll);
  FText->setObjectName("PropertiesText");
  FText->setTextFormat(Qt::RichText);
  FText->setWordWrap(true);
  FText->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  FText->setMargin(6);
  // Values can be selected and copied; links go through OpenUrl, never on their own.
  FText->setTextInteractionFlags(Qt::TextBrowserInteraction);
  FText->setOpenExternalLinks(false);
  // Switching bold off explicitly keeps a bold font of the parent from being inherited; headings
  // get theirs from the b tag.
  QFont font = FText->font();
  font.setBold(false);
  FText->setFont(font);
  FScroll->setWidget(FText);
  layout->addWidget(FScroll);
  setMinimumWidth(MinWidth);
  OpenUrl = [](const QUrl& Url) { QDesktopServices::openUrl(Url); };
  connect(FText, &QLabel::linkActivated, this, [this](const QString& Link) {
    // Only the panel's own positions are links; nothing the file wrote is.
    const QUrl url(Link);
    if (url.scheme() == "geo" && OpenUrl) OpenUrl(url);
  });
  // Explicitly hidden, the panel does not appear along with its parent; SetShown decides.
  hide();
}

// Adding the two widgets makes the splitter their parent. With stretch factors 1 and 0, extra
// window width goes to the view and the panel keeps its own.
QSplitter* TPropertiesPanel::Beside(QWidget* View) {
  FSplitter = new QSplitter(Qt::Horizontal, parentWidget());
  FSplitter->setObjectName("PropertiesSplitter");
  FSplitter->setChildrenCollapsible(false);
  FSplitter->setHandleWidth(4);
  FSplitter->addWidget(View);
  FSplitter->addWidget(this);
  FSplitter->setStretchFactor(0, 1);
  FSplitter->setStretchFactor(1, 0);
  // The signal comes from dragging the handle, not from setSizes, so a width that PlaceSplitter
  // has limited for a narrow window does not replace the chosen one in FWidth.
  connect(FSplitter, &QSplitter::splitterMoved, this, [this] {
    if (!isVisible()) return;
    FWidth = width();
    F.FSettings.Changed();
  });
  return FSplitter;
}

// The view gives the panel its width; the splitter's share follows the window.
void TPropertiesPanel::PlaceSplitter() {
  if (!FSplitter || !isVisible()) return;
  const QList<int> sizes = FSplitter->sizes();
  const int total = sizes.value(0) + sizes.value(1);
  // Before the first layout the sizes may still be zero, and there is nothing to share out.
  if (total <= 0) return;
  // The panel gets at most half the splitter, but never less than MinWidth. The inner max keeps
  // the upper bound from falling below the lower one, which std::clamp does not allow: a total of
  // 300 gives bounds 180 and 180, a total of 1000 with FWidth 700 gives 500.
  const int w = std::clamp(FWidth, MinWidth, std::max(MinWidth, total / 2));
  FSplitter->setSizes({total - w, w});
}

void TPropertiesPanel::Build() {
  FAction = F.FActions.Add("ActProperties", {QKeySequence(Qt::Key_I)}, [this] { Toggle(); }, ltActProperties);
  FAction->setCheckable(true);
  // Holding the key down would otherwise make the panel flicker on and off.
  FAction->setAutoRepeat(false);
  F.installEventFilter(this);
}

// Records the choice, then applies it. Becoming visible leads through showEvent to Refresh, so
// nothing has to be filled in here.
void TPropertiesPanel::SetShown(bool Shown) {
  if (Shown != FShown) F.FSettings.Changed();
  FShown = Shown;
  if (FAction) FAction->setChecked(Shown);
  setVisible(Shown);
}

void TPropertiesPanel::Toggle() {
  // Chosen but put away by full screen: the panel is shown without touching FShown, so the
  // settings do not change. The next press finds it visible and hides it through SetShown.
  if (FShown && !isVisible() && F.isFullScreen()) {
    // Triggering a checkable action has already flipped its mark off, so it is put back on.
    if (FAction) FAction->setChecked(true);
    show();
    return;
  }
  SetShown(!FShown);
}

// While the panel is hidden only the mark is set, and the Refresh in showEvent acts on it later.
void TPropertiesPanel::PictureChanged() {
  FStale = true;
  if (isVisible()) Refresh();
}

bool TPropertiesPanel::eventFilter(QObject* Watched, QEvent* Event) {
  // Full screen (and the slideshow) shows the picture alone; the panel
  // comes back with the window, or at once with "i".
  if (Watched == &F && Event->type() == QEvent::WindowStateChange) setVisible(FShown && !F.isFullScreen());
  // The event is only observed; the window still has to handle it itself.
  return false;
}

void TPropertiesPanel::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  // The panel already counts as visible here, which PlaceSplitter requires. The width is settled
  // before the text is built.
  PlaceSplitter();
  Refresh();
}

// Which member holds the value depends on Kind: text comes from Value, while sizes, times, flash
// bits and loop counts come from Number.
QString TPropertiesPanel::ValueText(const TPropertyField& Field) const {
  switch (Field.Kind) {
    case TPropertyKind::Text:
      // The engine names colour descriptions in English.
      if (Field.Label == TPropertyLabel::ColourProfile) return F.FStatus.UserText(Q(Field.Value), TMessageKind::Name);
      return Q(Field.Value);
    case TPropertyKind::Bytes:
      return F.FormatByteSize(Field.Number);
    case TPropertyKind::Time:
      return QLocale().toString(QDateTime::fromSecsSinceEpoch(Field.Number), QLocale::ShortFormat);
    // Bit 5 is tested first and wins over bit 0: 0x19 reads as fired, 0x18 as not fired, 0x20 as
    // no flash.
    case TPropertyKind::Flash:
      // Bit 5: the camera has no flash; bit 0: it fired.
      return F.LangText((Field.Number & 0x20) ? ltFlashNone : (Field.Number & 1) ? ltFlashFired : ltFlashNotFired);
    case TPropertyKind::Loops:
      return Field.Number == 0   ? F.LangText(ltLoopsEndless)
             : Field.Number == 1 ? F.LangText(ltLoopsOnce)
                                 : F.LangText(ltLoopsTimes).arg(Field.Number);
    case TPropertyKind::NoProfile:
      return F.LangText(ltNoProfile);
    case TPropertyKind::Damaged:
      return F.LangText(Field.Number ? ltBlockPartly : ltBlockUnreadable);
  }
  return {};
}

void TPropertiesPanel::Refresh() {
  const int32_t index = F.FInfoShown ? F.FImages.ActiveIndex() : -1;
  // The rows stay valid while content, subimage and file are all the same; FStale overrides this
  // when PictureChanged was called. Without a picture the index is -1.
  if (!FStale && FGeneration == F.FContentGeneration && FIndex == index && FFile == F.FDocument.FLastFile) return;
  FStale = false;
  FGeneration = F.FContentGeneration;
  FIndex = index;
  FFile = F.FDocument.FLastFile;
  ++FReads;

  TPictureProperties fields;
  if (F.FInfoShown) fields = ReadPictureProperties(F.FDocument, index);
  F.FTiledView.AdjustProperties(fields);
  FRows.clear();
  QString html = "<table cellspacing='0' cellpadding='2' width='100%'>";
  bool first = true;
  TPropertySection section{};
  for (const TPropertyField& field : fields) {
    // A heading is added wherever the section changes, so fields of one section must stand
    // together. The flag is needed because section starts at the enumerator with value zero, and a
    // first field of that section would get no heading.
    if (first || field.Section != section) {
      section = field.Section;
      const QString heading = F.LangText(SectionText(section));
      FRows.push_back({heading, {}, {}, true});
      html += QString("<tr><td colspan='2' style='padding-top:%1px'><b>%2</b></td></tr>")
                  .arg(first ? 0 : 8)
                  .arg(heading.toHtmlEscaped());
      first = false;
    }
    // The row keeps the value without break characters or escapes; those go only into the HTML.
    TRow row{F.LangText(LabelText(field.Label)), ValueText(field), Q(field.Link), false};
    // Breaks go in before escaping, otherwise one could land inside an entity such as &amp; and
    // spoil it.
    QString value = Breakable(row.Value).toHtmlEscaped();
    if (!row.Link.isEmpty())
      value = QString("<a href='%1'>%2</a>").arg(row.Link.toHtmlEscaped(), value);
    // The two-argument arg fills both places in one pass, so a "%2" inside a value stays as it is.
    html += QString("<tr><td style='color:#606060'>%1</td><td>%2</td></tr>").arg(row.Label.toHtmlEscaped(), value);
    FRows.push_back(row);
  }
  html += "</table>";
  if (fields.empty()) html = F.LangText(ltPropNothing).toHtmlEscaped();
  // Frames of an animation mostly read alike: the same text is not laid out again.
  if (html != FText->text()) FText->setText(html);
  // The tooltip covers the whole label, so it is cleared first in case the previous picture had a
  // position and this one has none.
  FText->setToolTip({});
  for (const TRow& r : FRows)
    if (!r.Link.isEmpty()) FText->setToolTip(F.LangText(ltOpenPosition));
}

// Compares translated label texts from the last Refresh and returns the first match. Frames and
// FrameCount share one text, so the earlier row wins.
QString TPropertiesPanel::Value(int LangText) const {
  const QString label = F.LangText(LangText);
  for (const TRow& r : FRows)
    if (!r.Heading && r.Label == label) return r.Value;
  return {};
}

void TPropertiesPanel::Read(const TSettingsFile& Settings) {
  // Set before SetShown, because showing the panel places the splitter from FWidth. A stored 50
  // becomes 180 and 5000 becomes 900.
  FWidth = std::clamp(Settings.Int("PropertiesWidth").value_or(DefaultWidth), MinWidth, MaxWidth);
  SetShown(Settings.Bool("PropertiesPanel").value_or(false));
}

void TPropertiesPanel::Write(std::vector<std::pair<QString, QString>>& Lines) const {
  // Stores the choice, not the visibility, so closing in full screen does not lose the panel.
  Lines.push_back({"PropertiesPanel", TSettingsFile::BoolText(FShown)});
  Lines.push_back({"PropertiesWidth", QString::number(FWidth)});
}
