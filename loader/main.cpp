// orvalis-loader: the process the window and the converter decode in, so a
// decoder that crashes or hangs cannot take them down (app/document/guarded_load.h).
#include "app/document/guarded_load.h"

int main(int argc, char** argv) { return RunLoaderHelper(argc, argv); }
