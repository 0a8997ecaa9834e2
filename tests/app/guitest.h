#pragma once

#include "application.h"
#include "boxes.h"
#include "tform1.h"

#include <QAbstractButton>
#include <QDialog>
#include <QMessageBox>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

// What a message or error box showed.
struct ShownBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
};

// Takes every modal dialog the program opens while it lives: message boxes
// are recorded and answered with their default button; any other dialog goes
// to `onDialog` (rejected when none is set).
class ModalCatcher {
public:
    ModalCatcher()
    {
        modal::setHook([this](QDialog &dialog) { return handle(dialog); });
    }
    ~ModalCatcher() { modal::setHook({}); }
    ModalCatcher(const ModalCatcher &) = delete;
    ModalCatcher &operator=(const ModalCatcher &) = delete;

    std::vector<ShownBox> boxes;
    std::function<int(QDialog &)> onDialog;

    // The texts of the boxes shown so far, in order.
    QStringList texts() const
    {
        QStringList shown;
        for (const ShownBox &box : boxes)
            shown << box.text;
        return shown;
    }

private:
    int handle(QDialog &dialog)
    {
        if (auto *box = qobject_cast<QMessageBox *>(&dialog)) {
            ShownBox shown{box->windowTitle(), box->text(), box->icon(), {}};
            const auto buttons = box->buttons();
            for (QAbstractButton *b : buttons)
                shown.buttons << b->text();
            boxes.push_back(shown);
            return QMessageBox::Ok;
        }
        return onDialog ? onDialog(dialog) : int(QDialog::Rejected);
    }
};

template <class T>
T *child(QWidget *window, const char *name)
{
    T *found = window->findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

// The real main window, shown and exposed.
inline std::unique_ptr<TForm1> shownWindow()
{
    auto window = std::make_unique<TForm1>();
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        qFatal("window not exposed");
    return window;
}

// A QtTest main that runs under the program's own application object, so the
// error box and the window font are the program's.
#define WAYBILL_GUI_TEST_MAIN(TestClass)                  \
    int main(int argc, char **argv)                       \
    {                                                     \
        Application app(argc, argv);                      \
        TestClass test;                                   \
        return QTest::qExec(&test, argc, argv);           \
    }
