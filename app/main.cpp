// orvalis: the viewer window. `orvalis FILE` shows FILE; `orvalis FOLDER`
// shows the folder and its first picture.
#include "app/application.h"
#include "app/document/file_set.h"
#include "app/main_form.h"
#include "heif/heif_image.h"
#include "platform/imaging_graphic.h"

int main(int argc, char** argv) {
  TOrvalisApplication app(argc, argv);
  RecoverPendingSaves();  // sets a save cut short left half-replaced
  // The engine's formats register on first use; the picture system gets
  // its graphic classes after them, and loses them again after the window.
  RegisterGraphicTypes();
  RegisterHeifGraphics();
  struct TGraphicTypesGuard {
    ~TGraphicTypesGuard() {
      UnregisterHeifGraphics();
      UnregisterGraphicTypes();
    }
  } graphicTypes;
  LoadQtTranslations(QLocale());
  TMainFormOptions options;
  options.Arguments = QCoreApplication::arguments().mid(1);
  TMainForm form(options);
  form.show();
  return app.exec();
}
