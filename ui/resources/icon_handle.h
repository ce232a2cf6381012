#pragma once
// What an icon handle points at (layer-internal).

#include "ui/base/win_types.h"

#include <QIcon>

struct HICON__ {
    QIcon icon;
};

namespace SOUI {
inline QIcon IconOf(HICON h) { return h ? h->icon : QIcon(); }
}  // namespace SOUI
