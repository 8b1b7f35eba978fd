#pragma once

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>
#include <gtest/gtest.h>

namespace kavro::shelltest {

// A name for a control in failure messages.
inline std::string describe(const QWidget* widget)
{
    QString text = QString::fromLatin1(widget->metaObject()->className());
    if (!widget->objectName().isEmpty())
        text += QLatin1Char(' ') + widget->objectName();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        text += QStringLiteral(" \"") + button->text() + QLatin1Char('"');
    return text.toStdString();
}

// Walks the Tab order of the active `window` as a keyboard user does, once
// round, and checks that every control reached looks different while it has
// the focus. Returns the controls in the order reached.
inline QList<QWidget*> walkTabOrder(QWidget& window, int atMost = 60)
{
    QList<QWidget*> reached;
    // From the start of the order: nothing focused, the first Tab goes to the first control.
    if (QWidget* focused = QApplication::focusWidget())
        focused->clearFocus();
    for (int i = 0; i < atMost; ++i) {
        QWidget* from = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
        QTest::keyClick(from, Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        if (!focused || reached.contains(focused))
            break;
        reached.append(focused);
        const QImage withFocus = focused->grab().toImage();
        focused->clearFocus();
        const QImage without = focused->grab().toImage();
        focused->setFocus(Qt::TabFocusReason);
        EXPECT_NE(withFocus, without) << "no visible focus on " << describe(focused);
    }
    return reached;
}

} // namespace kavro::shelltest
