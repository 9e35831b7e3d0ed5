#pragma once

#include <QString>

#include <exception>

namespace quenvor {

/// "quenvor" or "QUENVOR.EXE" gives "Quenvor": the file name without its extension, the first
/// letter in upper case and the rest in lower case.
[[nodiscard]] QString DisplayNameFromExecutable(const QString& path);

/// Shows an exception's message in a box titled with the application's display name.
void ShowException(const QString& message);

/// Runs an event handler so that no exception crosses the Qt event loop: the message is shown
/// and the program carries on.
template <class Handler> void RunGuarded(Handler&& handler) noexcept
{
    try {
        handler();
    } catch (const std::exception& error) {
        ShowException(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        ShowException(QStringLiteral("Unknown exception"));
    }
}

/// Wraps a member handler for connect().
template <class Object, class... Args>
[[nodiscard]] auto Guarded(Object* object, void (Object::*handler)(Args...))
{
    return [object, handler](Args... args) {
        RunGuarded([&] { (object->*handler)(args...); });
    };
}

} // namespace quenvor
