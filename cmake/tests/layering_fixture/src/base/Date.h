#pragma once
#include <QtCore/QString>
#include "projects/ProjectStore.h"
