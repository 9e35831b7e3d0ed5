#pragma once

#include "PtyPair.h"
#include "TPanel.h"
#include "Unit2.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace quenvor::testing {

/// A live main window whose "COM1" is a pty, or nothing at all.
struct FormHarness {
    std::unique_ptr<PtyPair> pty = std::make_unique<PtyPair>();
    std::unique_ptr<TForm1> form;

    explicit FormHarness(bool withDevice = true)
    {
        PortEnvironment environment;
        if (withDevice)
            environment.listPorts = pty->AsCom1();
        else
            environment.listPorts = [] { return std::vector<SerialPortEntry>{}; };
        form = std::make_unique<TForm1>(std::move(environment));
        form->show();
    }

    template <class Widget = QWidget> [[nodiscard]] Widget* Find(const QString& name) const
    {
        auto* widget = form->findChild<Widget*>(name);
        if (!widget)
            qFatal("no control named %s", qPrintable(name));
        return widget;
    }

    [[nodiscard]] QPushButton* Button(std::string_view name) const
    {
        return Find<QPushButton>(QString::fromLatin1(name.data(), qsizetype(name.size())));
    }

    [[nodiscard]] TPanel* Panel(std::string_view name) const
    {
        return Find<TPanel>(QString::fromLatin1(name.data(), qsizetype(name.size())));
    }

    void Click(std::string_view button) const { QTest::mouseClick(Button(button), Qt::LeftButton); }

    [[nodiscard]] QString Status() const
    {
        return Find<QLabel>("Label9")->text() + "|" + Find<QLabel>("Label12")->text();
    }
};

inline const QString OpenedStatus =
    QStringLiteral("Com Port is opened successfully|USB Relay Board conected and ready for usage");
inline const QString FailedStatus =
    QStringLiteral("Com Port is not opened |Still USB Relay Board is not connected ");

} // namespace quenvor::testing
