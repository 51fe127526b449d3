#pragma once

#include <QString>

struct CatalogModel;
class QWidget;

// The help about the quality figures of the model lists, shared by the Models page and the
// onboarding's model step.
namespace ModelNumbers {

// The line that ends every model's hover help.
QString werLine();
// The explainer's last paragraph, also the hover help of a row's meters.
QString speedAndAccuracyText();
// The model's blurb when it has one, then werLine(), a blank line apart.
QString rowHelp(const CatalogModel& model);
// The popover's content: what the numbers mean, 340 wide on DS.bgRaised. The caller owns it.
QWidget* explainer();

} // namespace ModelNumbers
