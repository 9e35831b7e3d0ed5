// A second program for the fault tests, built on the same libraries as the panel:
//   faults_helper hold DEVICE   opens DEVICE as COM1, says "opened", holds it until stdin closes
//   faults_helper show DEVICE   starts the main window with DEVICE as its only port, prints the
//                               status line: Label9|Label12|colour|tooltip
//   faults_helper ports         prints the machine's serial ports, one a line
//   faults_helper panel DEVICE  shows the main window on DEVICE as the program does, signals
//                               included, says "shown" and runs until the window closes
#include "PortConnection.h"
#include "SignalEvents.h"
#include "PanelWidgets.h"
#include "MainWindow.h"

#include <QApplication>
#include <QLabel>

#include <cstdio>
#include <iostream>
#include <string>

using namespace quenvor;

namespace {

PortLister OnlyPort(const QString& device)
{
    return [device] {
        SerialPortEntry entry;
        entry.device = device;
        return std::vector<SerialPortEntry>{entry};
    };
}

int Hold(const QString& device)
{
    PortEnvironment environment;
    environment.listPorts = OnlyPort(device);
    PortConnection connection(environment);
    if (connection.OpenPort() != PortOutcome::PortOpened) {
        std::printf("failed: %s\n", qPrintable(connection.FailureReason()));
        return 1;
    }
    std::printf("opened\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    connection.ClosePort();
    return 0;
}

int Show(const QString& device)
{
    PortEnvironment environment;
    environment.listPorts = OnlyPort(device);
    MainWindow form(environment);
    const auto* status = form.findChild<BevelPanel*>(QStringLiteral("Panel3"));
    std::printf("%s|%s|%s|%s\n", qPrintable(form.findChild<QLabel*>("Label9")->text()),
                qPrintable(form.findChild<QLabel*>("Label12")->text()),
                qPrintable(status->colour().name()), qPrintable(status->toolTip()));
    return 0;
}

int Panel(const QString& device)
{
    PortEnvironment environment;
    environment.listPorts = OnlyPort(device);
    MainWindow form(environment);
    form.show();
    const SignalEvents closeOnSignal([&form](int) { form.close(); });
    std::printf("shown\n");
    std::fflush(stdout);
    return QApplication::exec();
}

int Ports()
{
    for (const SerialPortEntry& port : SystemSerialPorts())
        std::printf("%s\n", qPrintable(port.device));
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "show" && argc == 3) {
        QApplication application(argc, argv);
        return Show(QString::fromLocal8Bit(argv[2]));
    }
    if (mode == "panel" && argc == 3) {
        QApplication application(argc, argv);
        return Panel(QString::fromLocal8Bit(argv[2]));
    }
    QCoreApplication application(argc, argv);
    if (mode == "hold" && argc == 3)
        return Hold(QString::fromLocal8Bit(argv[2]));
    if (mode == "ports")
        return Ports();
    std::fprintf(stderr, "usage: faults_helper hold|show|panel DEVICE, or faults_helper ports\n");
    return 2;
}
