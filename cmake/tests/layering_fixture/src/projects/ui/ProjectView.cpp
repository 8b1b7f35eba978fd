#include "projects/ProjectStore.h"
#include "style/Styles.h"
#include <QtWidgets/QLabel>
