/*
 * Tests KavroDisclosure as a widget its owner controls: a click on the title only emits
 * expansionRequested with the wanted state, and content, check state and chevron change only when
 * the owner calls setExpanded. Title font and content spacing are checked as well.
 */
#include "style/KavroDisclosure.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>
#include <gtest/gtest.h>

namespace kavro {
namespace {

TEST(Disclosure, AClickAsksAndOnlyTheOwnersAnswerChangesIt)
{
    // Checking both chevrons first makes a missing symbol fail here and not later as an icon that
    // never changes.
    ASSERT_TRUE(hasKavroSymbol(QStringLiteral("chevron.right")));
    ASSERT_TRUE(hasKavroSymbol(QStringLiteral("chevron.down")));
    KavroDisclosure group(QStringLiteral("Advanced pacing"));
    auto* content = new QLabel(QStringLiteral("inside"));
    group.setContent(content);
    group.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&group));
    EXPECT_EQ(group.titleButton()->text(), QStringLiteral("Advanced pacing"));
    EXPECT_EQ(group.font().weight(), QFont::DemiBold);
    EXPECT_EQ(group.titleButton()->font().pointSizeF(), kavroFont(KavroTextStyle::subheadline, QFont()).pointSizeF());
    EXPECT_FALSE(content->isVisible());
    // The collapsed chevron's image is kept to compare with the icon after expanding.
    const QImage collapsed = group.titleButton()->icon().pixmap(16).toImage();

    QSignalSpy asked(&group, &KavroDisclosure::expansionRequested);
    group.titleButton()->click();
    ASSERT_EQ(asked.size(), 1);
    // The first argument of the first emission is the asked-for state: true, to expand.
    EXPECT_TRUE(asked.first().first().toBool());
    // Nobody answered: still collapsed.
    EXPECT_FALSE(group.isExpanded());
    EXPECT_FALSE(group.titleButton()->isChecked());
    EXPECT_FALSE(content->isVisible());

    // The owner answers; setting the state never asks again.
    group.setExpanded(true);
    EXPECT_EQ(asked.size(), 1);
    EXPECT_TRUE(content->isVisible());
    EXPECT_TRUE(group.titleButton()->isChecked());
    EXPECT_NE(group.titleButton()->icon().pixmap(16).toImage(), collapsed);
    // geometry().bottom() is top + height - 1, so the extra -1 leaves the gap in pixels between
    // title and content.
    EXPECT_EQ(content->geometry().top() - group.titleButton()->geometry().bottom() - 1,
              KavroDisclosure::contentSpacing);

    group.titleButton()->click();
    ASSERT_EQ(asked.size(), 2);
    EXPECT_FALSE(asked.last().first().toBool());
    group.setExpanded(false);
    EXPECT_FALSE(content->isVisible());
}

} // namespace
} // namespace kavro
