/*
 * Converts the frames of a loaded document to the display's profile and shows which profile a
 * picture came with. The constructor reads the display profile into a shared state, and the check
 * box flips the flag beside it. Manage reads that state, rewrites the pixels and their metadata,
 * and keeps the source profile in IccApplied, where ProfileName looks first.
 */
#include "app/colour_room.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QGuiApplication>
#include <algorithm>
#include <cstdlib>
#if defined(ORVALIS_HAVE_XCB)
#include <xcb/xcb.h>
#endif

#include "engine/colour_management.h"

TColourRoom::TColourRoom(QWidget* Parent) {
  CheckColour = new QCheckBox(Parent);
  CheckColour->setObjectName("CheckColour");
  CheckColour->setText("Colour management");
  CheckColour->setChecked(true);
  // The lambda holds its own shared pointer to the state, so it does not depend on this object's
  // lifetime. Connecting after setChecked is harmless, as the flag already starts out true.
  QObject::connect(CheckColour, &QCheckBox::toggled, [State = FState](bool On) { State->Enabled = On; });
  LabColourProfile = new QLabel(Parent);
  LabColourProfile->setObjectName("LabColourProfile");
  // Profile names can come from the picture file; plain text keeps QLabel from reading markup in
  // them.
  LabColourProfile->setTextFormat(Qt::PlainText);
  FState->DisplayIcc = ReadDisplayProfile();
}

namespace {

// The layout under Root that holds Widget directly.
QLayout* LayoutOf(QLayout* Root, QWidget* Widget) {
  if (!Root) return nullptr;
  if (Root->indexOf(Widget) >= 0) return Root;
  // indexOf sees direct children only, hence the recursion. An item that is a widget or a spacer
  // has a null layout, which the first check turns into "not found".
  for (int i = 0; i < Root->count(); ++i)
    if (QLayout* found = LayoutOf(Root->itemAt(i)->layout(), Widget)) return found;
  return nullptr;
}

}  // namespace

void TColourRoom::Place(QWidget* Below, QWidget* After) {
  QLayout* root = Below->parentWidget() ? Below->parentWidget()->layout() : nullptr;
  if (auto* grid = qobject_cast<QGridLayout*>(LayoutOf(root, Below))) {
    int row, column, rows, columns;
    grid->getItemPosition(grid->indexOf(Below), &row, &column, &rows, &columns);
    // Adding the row span clears a widget that covers several rows: at row 2 with a span of 2, the
    // check box lands in row 4, across all columns.
    grid->addWidget(CheckColour, row + rows, 0, 1, std::max(1, grid->columnCount()));
  }
  if (auto* box = qobject_cast<QBoxLayout*>(LayoutOf(root, After))) box->insertWidget(box->indexOf(After) + 1, LabColourProfile);
}

std::string TColourRoom::ReadDisplayProfile() {
#if !defined(ORVALIS_HAVE_XCB) || !QT_CONFIG(xcb)
  return {};
#else
  // Only an X11 session has the property; other platforms show sRGB.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return {};
  xcb_connection_t* c = x11->connection();
  const char name[] = "_ICC_PROFILE";
  // The 1 means "only if it exists": the server then answers XCB_ATOM_NONE instead of creating the
  // atom. The length leaves out the terminating zero.
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof(name) - 1, name), nullptr);
  if (!atom) return {};
  const xcb_atom_t a = atom->atom;
  free(atom);
  if (a == XCB_ATOM_NONE) return {};
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (!screen) return {};
  // Up to 16 MB, in 4-byte units.
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, screen->root, a, XCB_ATOM_CARDINAL, 0, 4u << 20), nullptr);
  if (!reply) return {};
  // The value lies inside the reply, so it is copied before the reply is freed. An absent property
  // has length 0 and gives an empty string.
  std::string icc(static_cast<const char*>(xcb_get_property_value(reply)),
                  size_t(std::max(0, xcb_get_property_value_length(reply))));
  free(reply);
  // A property that is no RGB profile is passed over.
  return ProfileSpace(icc) == psRgb ? icc : std::string();
#endif
}

void TColourRoom::Manage(TImageDocument& Doc) const {
  if (!FState->Enabled) return;
  const int32_t count = Doc.FImages.ImageCount();
  // Frames and metadata are paired by index, so without one entry per frame the document stays as
  // it is.
  if (Doc.FFrameMetadata.size() != size_t(count)) return;
  TColourTarget target;
  target.Icc = FState->DisplayIcc;
  for (int32_t i = 0; i < count; ++i) {
    TPictureMetadata& meta = Doc.FFrameMetadata[size_t(i)];
    std::string warning;
    TImageData& frame = Doc.FImages.Image(i);
    const TFormatDescriptor* d = FindDescriptor(frame.Format);
    // Taken before the conversion, because meta.Icc is overwritten below and the panel still needs
    // the original.
    const std::string source = SourceProfileOf(meta, d && d->HasGrayChannel && !d->IsIndexed);
    // Frames often share one warning; the search in FLoadNote adds it once, and different ones are
    // joined as "a; b".
    const bool managed = ManageImage(frame, meta, target, warning, false);
    // The status bar tells why a picture is shown unmanaged.
    if (!warning.empty() && Doc.FLoadNote.find(warning) == std::string::npos)
      Doc.FLoadNote += (Doc.FLoadNote.empty() ? "" : "; ") + warning;
    if (!managed) continue;
    // The pixels are now in the display's colours: a copy saved from the
    // window carries that profile (sRGB: none needed); the panel still names
    // the one the file came with.
    meta.IccApplied = source;
    meta.Icc = target.Icc;
    // The file's own colour description no longer fits the converted pixels, so it is reset along
    // with the profile.
    meta.Colour = TColourDescription{};
    meta.Colour.IsSrgb = target.Icc.empty();
  }
}

QString TColourRoom::ProfileName(const TImageDocument& Doc, int32_t Index) {
  if (Index < 0 || size_t(Index) >= Doc.FFrameMetadata.size()) return "none";
  const TPictureMetadata& m = Doc.FFrameMetadata[size_t(Index)];
  // A managed picture names the profile it came with.
  if (!m.IccApplied.empty()) {
    TPictureMetadata shown;
    shown.Icc = m.IccApplied;
    return QString::fromStdString(DescribeColour(shown));
  }
  return QString::fromStdString(DescribeColour(m));
}

void TColourRoom::ShowProfile(const TImageDocument& Doc, int32_t Index) {
  LabColourProfile->setText(ProfileText.arg(NameText ? NameText(ProfileName(Doc, Index)) : ProfileName(Doc, Index)));
}

void TColourRoom::Clear() { LabColourProfile->clear(); }
