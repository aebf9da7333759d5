/*
 * Builds the panel of facts and commands and fills in its texts. The constructor creates the
 * controls and their layout without captions; ApplyLanguage writes those, and the Show methods
 * write the values from the form's images and document, which they only read. Long text is dealt
 * with in two places: value labels cut theirs while painting, and the file name is cut in the
 * middle beforehand, from a whole copy kept so that a resize can cut it afresh.
 */
#include "app/info_panel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>
#include <cmath>

#include "app/language.h"
#include "app/main_form.h"
#include "app/window_helpers.h"

namespace {

// The label class is a parameter so that plain captions and eliding values share one setup. Parent
// owns the result.
template <class TLabel = QLabel>
QLabel* MakeLabel(QWidget* Parent, const char* Name) {
  auto* label = new TLabel(Parent);
  label->setObjectName(Name);
  label->setTextFormat(Qt::PlainText);  // file names must never be taken for markup
  return label;
}

// A value takes the room the panel has; its text never widens the window.
QLabel* MakeValueLabel(QWidget* Parent, const char* Name) {
  QLabel* label = MakeLabel<TElidedLabel>(Parent, Name);
  // Ignored keeps the text's own width out of the layout's reckoning; the minimum of 30 leaves a
  // little of the value in view.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  label->setMinimumWidth(30);
  return label;
}

}  // namespace

// Worked out afresh on each call, so painting and the tool tip test agree on what is cut; text()
// itself stays whole.
QString TElidedLabel::ShownText() const {
  return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

// Replaces QLabel's painting entirely: a frame, picture or markup given to such a label would not
// appear.
void TElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  style()->drawItemText(&painter, contentsRect(), int(alignment()), palette(), isEnabled(), ShownText(),
                        foregroundRole());
}

// The whole text is offered as a tip only while some of it is cut off. A tip set explicitly goes
// first, since toolTip() is then not empty and QLabel handles the event.
bool TElidedLabel::event(QEvent* Event) {
  if (Event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
    const QString shown = ShownText();
    if (shown != text()) QToolTip::showText(static_cast<QHelpEvent*>(Event)->globalPos(), text(), this);
    else QToolTip::hideText();
    return true;
  }
  return QLabel::event(Event);
}

// Form is kept as a reference and must outlive the panel. The controls come before the layouts and
// focus rules, which use their pointers.
TInfoPanel::TInfoPanel(TMainForm& Form, QWidget* Parent) : QWidget(Parent), F(Form) {
  setObjectName("InfoPanel");
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  // A child widget does not fill its background by itself, so the white needs this flag as well as
  // the palette.
  setAutoFillBackground(true);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

  Lab1 = MakeLabel(this, "Lab1");
  Label1 = MakeLabel(this, "Label1");
  Label2 = MakeLabel(this, "Label2");
  Label3 = MakeLabel(this, "Label3");
  Label4 = MakeLabel(this, "Label4");
  LabFileName = MakeValueLabel(this, "LabFileName");
  LabDim = MakeValueLabel(this, "LabDim");
  LabFileFormat = MakeValueLabel(this, "LabFileFormat");
  LabDataFormat = MakeValueLabel(this, "LabDataFormat");
  LabActImage = MakeLabel(this, "LabActImage");
  // Lets eventFilter see the label's resizes. It compares against this pointer, so the label has
  // to exist first.
  LabFileName->installEventFilter(this);

  auto makeStep = [&](const char* Name, Qt::ArrowType Arrow, const char* Tip) {
    auto* b = new QToolButton(this);
    b->setObjectName(Name);
    b->setFixedSize(23, 22);
    b->setAutoRaise(true);
    b->setArrowType(Arrow);
    b->setToolTip(Tip);
    return b;
  };
  BtnPrev = makeStep("BtnPrev", Qt::LeftArrow, "Previous subimage");
  BtnNext = makeStep("BtnNext", Qt::RightArrow, "Next subimage");

  auto makeButton = [&](const char* Name) {
    auto* b = new QPushButton(this);
    b->setObjectName(Name);
    b->setAutoDefault(false);
    return b;
  };
  BtnOpen = makeButton("BtnOpen");
  BtnSave = makeButton("BtnSave");
  BtnInsertfromClipbrd = makeButton("BtnInsertfromClipbrd");
  // Disabled from the start; no method of the panel enables it.
  BtnInsertfromClipbrd->setEnabled(false);
  BtnCopy = makeButton("BtnCopy");

  auto makeCheck = [&](const char* Name, bool Checked) {
    auto* c = new QCheckBox(this);
    c->setObjectName(Name);
    c->setChecked(Checked);
    return c;
  };
  CheckFilter = makeCheck("CheckFilter", true);
  CheckActive = makeCheck("CheckActive", false);
  Animate = makeCheck("Animate", true);
  CheckEnlarge = makeCheck("CheckEnlarge", false);

  // Captions and values at the left, the commands at the right; the layouts
  // give every control its room, so a narrow window clips nothing onto another.
  auto* panelLayout = new QHBoxLayout(this);
  panelLayout->setContentsMargins(4, 4, 2, 4);
  panelLayout->setSpacing(8);
  auto* facts = new QGridLayout;
  facts->setHorizontalSpacing(8);
  facts->setVerticalSpacing(3);
  // Each pair is one row, caption in column 0 and value in column 1. The fifth row is added
  // separately because its value is a layout, not a widget.
  const QList<QPair<QLabel*, QWidget*>> rows = {
      {Lab1, LabFileName}, {Label1, LabDim}, {Label2, LabFileFormat}, {Label3, LabDataFormat}};
  for (int r = 0; r < rows.size(); ++r) {
    facts->addWidget(rows[r].first, r, 0);
    facts->addWidget(rows[r].second, r, 1);
  }
  auto* stepping = new QHBoxLayout;
  stepping->setSpacing(6);
  stepping->addWidget(LabActImage);
  stepping->addWidget(BtnPrev);
  stepping->addWidget(BtnNext);
  stepping->addStretch(1);
  facts->addWidget(Label4, 4, 0);
  facts->addLayout(stepping, 4, 1);
  // Spare width goes to the value column, and through the stretch of 1 against 0 to this side of
  // the panel rather than to the commands.
  facts->setColumnStretch(1, 1);
  panelLayout->addLayout(facts, 1);
  auto* commands = new QGridLayout;
  commands->setHorizontalSpacing(5);
  commands->setVerticalSpacing(4);
  commands->addWidget(BtnOpen, 0, 0);
  commands->addWidget(BtnSave, 0, 1);
  commands->addWidget(BtnInsertfromClipbrd, 1, 0);
  commands->addWidget(BtnCopy, 1, 1);
  auto* checks = new QGridLayout;
  checks->setHorizontalSpacing(8);
  checks->setVerticalSpacing(0);
  checks->addWidget(CheckFilter, 0, 0);
  checks->addWidget(CheckActive, 0, 1);
  checks->addWidget(Animate, 1, 0);
  checks->addWidget(CheckEnlarge, 1, 1);
  commands->addLayout(checks, 2, 0, 1, 2);
  panelLayout->addLayout(commands, 0);

  // A click leaves the keyboard where it was (the tree, the picture): the
  // controls take it only when tabbed to.
  for (QWidget* w : std::initializer_list<QWidget*>{BtnPrev, BtnNext, BtnOpen, BtnSave, BtnInsertfromClipbrd, BtnCopy,
                                                    CheckFilter, CheckActive, Animate, CheckEnlarge})
    w->setFocusPolicy(Qt::TabFocus);
}

// Must run once before the panel is shown with captions, and again after a change of language.
// Values already on view contain translated words too, but are not rewritten here; that takes
// another Show call.
void TInfoPanel::ApplyLanguage() {
  Lab1->setText(F.LangText(ltSelectedFile));
  Label1->setText(F.LangText(ltDimensions));
  Label2->setText(F.LangText(ltFileFormat));
  Label3->setText(F.LangText(ltDataFormat));
  Label4->setText(F.LangText(ltActiveSubimage));
  BtnOpen->setText(F.LangText(ltOpenImage));
  BtnSave->setText(F.LangText(ltSaveImageCopy));
  BtnInsertfromClipbrd->setText(F.LangText(ltInsertFromClipboard));
  BtnCopy->setText(F.LangText(ltCopyToClipboard));
  CheckFilter->setText(F.LangText(ltBicubicFiltering));
  CheckEnlarge->setText(F.LangText(ltEnlargeSmall));
  BtnPrev->setToolTip(F.LangText(ltPreviousSubimage));
  BtnNext->setToolTip(F.LangText(ltNextSubimage));
  CheckActive->setText(F.LangText(ltActiveImage));
  Animate->setText(F.LangText(ltAnimate));
}

// The name label is left alone, and BtnOpen, Animate and CheckEnlarge stay as they are, since they
// make sense without a picture.
void TInfoPanel::ShowNothing() {
  LabDim->setText(F.UnsupportedText);
  LabFileFormat->setText(F.UnsupportedText);
  LabDataFormat->setText(F.UnsupportedText);
  LabActImage->setText("0/0");
  for (QWidget* w : std::initializer_list<QWidget*>{BtnPrev, BtnNext, BtnSave, CheckFilter, CheckActive, BtnCopy})
    w->setEnabled(false);
}

void TInfoPanel::ShowSubimage() {
  const TMultiImage& images = F.FImages;
  // The index counts from 0, the text from 1: index 1 of 5 images reads "2/5". An index of -1 with
  // no images gives "0/0", as in ShowNothing.
  LabActImage->setText(QString("%1/%2").arg(images.ActiveIndex() + 1).arg(images.ImageCount()));
  BtnPrev->setEnabled(images.ImageCount() > 1);
  BtnNext->setEnabled(images.ImageCount() > 1);
}

void TInfoPanel::ShowEngineInfo() {
  const TMultiImage& images = F.FImages;
  const TImageDocument& doc = F.FDocument;
  const int32_t index = images.ActiveIndex();
  // A negative index would turn into a huge size_t, so it is clamped to frame 0; the size check
  // below then covers an empty format list.
  const size_t i = size_t(std::max(index, 0));
  // What the frame holds in memory now.
  const int64_t byteSize = doc.HeldFrameBytes(int32_t(i));
  const TImageFormat decoded = i < doc.FFrameFormats.size() ? doc.FFrameFormats[i] : ifUnknown;
  const bool valid = images.Valid();
  LabDim->setText(DimensionsText(valid ? images.Width() : 0, valid ? images.Height() : 0));

  const std::string lastFile = doc.FLastFile;
  const std::string ext = LowerExtension(lastFile);
  LabFileFormat->setText(FileFormatText(lastFile));

  LabDataFormat->setText(DataFormatText(decoded, byteSize));
  SetFileNameLabel(Q(ExtractFileName(lastFile)) + "   " + F.FormatByteSize(GetFileSize(lastFile)));
  ShowSubimage();
  BtnSave->setEnabled(true);
  CheckFilter->setEnabled(true);
}

// The engine's name of the file's format, else the description the dialog
// filter gives its extension (an animated PNG is named by the latter).
QString TInfoPanel::FileFormatText(const std::string& FileName) const {
  const std::string ext = LowerExtension(FileName);
  if (ext != ".apng")
    if (TImageFileFormat* format = FindFormatByFileName(FileName)) return Q(format->Name);
  return F.FormatDescription(Q(ext));
}

void TInfoPanel::ShowLoadedInfo(const QString& FileName, int32_t Width, int32_t Height) {
  LabDim->setText(DimensionsText(Width, Height));
  const std::string name = S(FileName);
  // With an empty name or size text the separating spaces would be left at an end; trimmed removes
  // them.
  SetFileNameLabel((Q(ExtractFileName(name)) + "  " + F.FormatByteSize(GetFileSize(name))).trimmed());
  LabFileFormat->setText(FileFormatText(name));
  // The same naming as the engine's loads: the decoded frame's format and
  // its size in memory, whichever back end read it.
  const TMultiImage& images = F.FImages;
  const TImageDocument& doc = F.FDocument;
  const size_t i = size_t(std::max(images.ActiveIndex(), 0));
  // An entry can be absent or still ifUnknown. In both cases the active image's own format and
  // size are used, or ifUnknown and 0 bytes when there is no valid image.
  const bool recorded = i < doc.FFrameFormats.size() && doc.FFrameFormats[i] != ifUnknown;
  LabDataFormat->setText(
      recorded ? DataFormatText(doc.FFrameFormats[i], doc.HeldFrameBytes(int32_t(i)))
               : DataFormatText(images.Valid() ? images.Format() : ifUnknown, images.Valid() ? images.Size() : 0));
  ShowSubimage();
  const int32_t count = F.FImages.ImageCount();
  BtnSave->setEnabled(true);
  CheckFilter->setEnabled(count > 0);
  CheckActive->setEnabled(count > 0);
  BtnCopy->setEnabled(count > 0);
}

void TInfoPanel::SetFileNameLabel(const QString& Text) {
  // Stored before any cutting, so that a later, wider label can show more of the name again.
  FFileNameText = Text;
  const QFontMetrics metrics(LabFileName->font());
  const int room = LabFileName->width();
  auto fits = [&](const QString& t) { return metrics.horizontalAdvance(t) <= room; };
  if (fits(Text)) {
    LabFileName->setText(Text);
    return;
  }
  // Whole characters (code points), so a cut never splits one.
  const QList<uint> chars = Text.toUcs4();
  const qsizetype length = chars.size(), half = length / 2;
  // Each round drops six more characters around the middle. With 20 characters, half is 10: k = 1
  // keeps 7 + 8, k = 2 keeps 4 + 5, k = 3 keeps 1 + 2, and k = 4 leaves only the dots.
  for (qsizetype k = 1;; ++k) {
    const qsizetype head = std::max<qsizetype>(0, half - 3 * k);
    const qsizetype tailStart = std::min(length, half + 3 * k - 1);  // 1-based position half + 3k
    const QString candidate =
        QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), head) + "..." +
        QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()) + tailStart, length - tailStart);
    // The second condition ends the loop when nothing is left to drop, even if the dots alone are
    // too wide.
    if (fits(candidate) || (head == 0 && tailStart == length)) {
      LabFileName->setText(candidate);
      return;
    }
  }
}

QString TInfoPanel::DataFormatText(TImageFormat Format, int64_t ByteSize) const {
  return Q(GetFormatName(Format)) + "   " + F.LangText(ltSizeInMemory) + " " + F.FormatByteSize(ByteSize);
}

QString TInfoPanel::DimensionsText(int32_t Width, int32_t Height) const {
  QString text = QString("%1x%2 ").arg(Width).arg(Height) + F.LangText(ltPixels);
  // The resolution comes with the load: the engine's metadata belongs to
  // whichever decode runs now.
  if (F.FDpi.Known)
    text += " (DPI " + F.ThousandsText(std::llround(F.FDpi.X)) + "x" + F.ThousandsText(std::llround(F.FDpi.Y)) + ")";
  return text;
}

// Starts again from the uncut text. The base class result lets the label still receive its own
// resize event.
bool TInfoPanel::eventFilter(QObject* Watched, QEvent* Event) {
  // The name is cut to the label's width, which the layout changes.
  if (Watched == LabFileName && Event->type() == QEvent::Resize) SetFileNameLabel(FFileNameText);
  return QWidget::eventFilter(Watched, Event);
}
