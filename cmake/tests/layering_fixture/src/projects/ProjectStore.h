#pragma once
#include "base/Date.h"
#include "model/Word.h"
#include <QtWidgets/QLabel>
