// Everything an application needs of the window layer.
#pragma once

#include "platform_webview/app_handle.hpp"
#include "platform_webview/assets.hpp"
#include "platform_webview/builder.hpp"
#include "platform_webview/context.hpp"
#include "platform_webview/main_thread.hpp"
#include "platform_webview/plugin.hpp"
#include "platform_webview/responder.hpp"
#include "platform_webview/runtime.hpp"
#include "platform_webview/window.hpp"
