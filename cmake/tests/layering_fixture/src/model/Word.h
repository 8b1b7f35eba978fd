#pragma once
#include "base/Date.h"
#include <QWidget>
