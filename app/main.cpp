// orvalis: the viewer window. `orvalis FILE` shows FILE; `orvalis FOLDER`
// shows the folder and its first picture.
#include "app/application.h"
#include "app/main_form.h"

int main(int argc, char** argv) {
  TOrvalisApplication app(argc, argv);
  TMainFormOptions options;
  options.Arguments = QCoreApplication::arguments().mid(1);
  TMainForm form(options);
  form.show();
  return app.exec();
}
