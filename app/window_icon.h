// The window's icon, drawn at the sizes a desktop asks for.
#pragma once

#include <QIcon>

QIcon OrvalisWindowIcon();
