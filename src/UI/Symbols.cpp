#include "UI/Symbols.h"

#include <QHash>
#include <QPainter>
#include <QSvgRenderer>
#include <memory>

namespace Symbols {

namespace {

// Black artwork; the colour comes from painting it through a source-in fill.
const QHash<QString, QByteArray>& artwork() {
    static const QHash<QString, QByteArray>
        table =
            {
                {QStringLiteral("checkmark.circle.fill"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path fill-rule="evenodd" d="M12 2a10 10 0 1 1 0 20a10 10 0 0 1 0-20zm4.6 6.3l-6 6.2l-3.2-3.1l-1.3 1.4l4.5 4.3l7.3-7.5z"/></svg>)"},
                {QStringLiteral("checkmark.circle"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><circle cx="12" cy="12" r="9.2" fill="none" stroke="black" stroke-width="1.8"/><path d="M7.5 12.3l3 2.9l6-6.2" fill="none" stroke="black" stroke-width="1.9" stroke-linecap="round" stroke-linejoin="round"/></svg>)"},
                {QStringLiteral("exclamationmark.triangle.fill"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path fill-rule="evenodd" d="M10.3 3.2a2 2 0 0 1 3.4 0l8.5 15a2 2 0 0 1-1.7 3H3.5a2 2 0 0 1-1.7-3zM11 8.5h2l-.3 6.5h-1.4zm1 8.2a1.2 1.2 0 1 1 0 2.4a1.2 1.2 0 0 1 0-2.4z"/></svg>)"},
                {QStringLiteral("exclamationmark.triangle"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M11.1 3.9a1 1 0 0 1 1.8 0l8.4 14.8a1 1 0 0 1-.9 1.5H3.6a1 1 0 0 1-.9-1.5z" fill="none" stroke="black" stroke-width="1.8" stroke-linejoin="round"/><path d="M12 9v5" stroke="black" stroke-width="1.9" stroke-linecap="round"/><circle cx="12" cy="17" r="1.1"/></svg>)"},
                {QStringLiteral("arrow.down.circle"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><circle cx="12" cy="12" r="9.2" fill="none" stroke="black" stroke-width="1.8"/><path d="M12 7v9.5M8 12.8l4 4l4-4" fill="none" stroke="black" stroke-width="1.9" stroke-linecap="round" stroke-linejoin="round"/></svg>)"},
                {QStringLiteral("speaker.fill"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M4 9h3.5L13 4.5v15L7.5 15H4z"/></svg>)"},
                {QStringLiteral("speaker.wave.3.fill"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M2 9h3L9.5 5v14L5 15H2z"/><path d="M12.5 9.5a3.5 3.5 0 0 1 0 5M15.5 7a7 7 0 0 1 0 10M18.5 4.5a10.5 10.5 0 0 1 0 15" fill="none" stroke="black" stroke-width="1.8" stroke-linecap="round"/></svg>)"},
                {QStringLiteral("speaker.wave.2"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M3 9h3.5L11 5v14l-4.5-4H3z"/><path d="M14.5 9a4 4 0 0 1 0 6M17 6.5a7.5 7.5 0 0 1 0 11" fill="none" stroke="black" stroke-width="1.8" stroke-linecap="round"/></svg>)"},
                {QStringLiteral("ear.badge.waveform"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M6 10a6 6 0 0 1 12 0c0 3-2.5 4-3.2 5.8c-.6 1.7-1.3 4.2-3.8 4.2a3 3 0 0 1-3-2.4M9 10a3 3 0 0 1 6 0c0 1.4-1.2 1.8-1.8 2.6" fill="none" stroke="black" stroke-width="1.8" stroke-linecap="round"/><path d="M19.5 13v4M21.8 14.2v1.6M17.2 14.2v1.6" stroke="black" stroke-width="1.4" stroke-linecap="round"/></svg>)"},
                {QStringLiteral("mic"), R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect x="9" y="3" width="6" height="11" rx="3" fill="none" stroke="black" stroke-width="1.8"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21" fill="none" stroke="black" stroke-width="1.8" stroke-linecap="round"/></svg>)"},
                {QStringLiteral("chevron.left"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M14.5 5.5L8 12l6.5 6.5" fill="none" stroke="black" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/></svg>)"},
                {QStringLiteral("chevron.right"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M9.5 5.5L16 12l-6.5 6.5" fill="none" stroke="black" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/></svg>)"},
                {QStringLiteral("xmark"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M6 6l12 12M18 6L6 18" stroke="black" stroke-width="2.6" stroke-linecap="round"/></svg>)"},
                {QStringLiteral("house"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M3.5 11L12 4l8.5 7M6 9.5V20h12V9.5M10 20v-5h4v5"/></g></svg>)"},
                {QStringLiteral("clock"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><circle cx="12" cy="12" r="9"/><path d="M12 7v5l3.5 2"/></g></svg>)"},
                {QStringLiteral("square.grid.2x2"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><rect x="4" y="4" width="7" height="7" rx="1.5"/><rect x="13" y="4" width="7" height="7" rx="1.5"/><rect x="4" y="13" width="7" height="7" rx="1.5"/><rect x="13" y="13" width="7" height="7" rx="1.5"/></g></svg>)"},
                {QStringLiteral("cpu"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><rect x="6" y="6" width="12" height="12" rx="2"/><rect x="9.5" y="9.5" width="5" height="5" rx="0.8"/><path d="M9 3v3M15 3v3M9 18v3M15 18v3M3 9h3M3 15h3M18 9h3M18 15h3"/></g></svg>)"},
                {QStringLiteral("character.book.closed"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M5 4.5A1.5 1.5 0 0 1 6.5 3H19v15H6.5A1.5 1.5 0 0 0 5 19.5zM5 19.5A1.5 1.5 0 0 0 6.5 21H19"/><path d="M9.5 14l2.5-7l2.5 7M10.4 11.8h3.2"/></g></svg>)"},
                {QStringLiteral("gearshape"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><circle cx="12" cy="12" r="3.2"/><path d="M12 2.8l1.6 2.4l2.8-.8l.6 2.8l2.8.6l-.8 2.8l2.4 1.6l-2.4 1.6l.8 2.8l-2.8.6l-.6 2.8l-2.8-.8L12 21.2l-1.6-2.4l-2.8.8l-.6-2.8l-2.8-.6l.8-2.8L2.8 12l2.4-1.6l-.8-2.8l2.8-.6l.6-2.8l2.8.8z"/></g></svg>)"},
                {QStringLiteral("questionmark.circle"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><circle cx="12" cy="12" r="9"/><path d="M9.5 9.5a2.5 2.5 0 1 1 3.6 2.2c-.7.4-1.1 1-1.1 1.8v.5"/><circle cx="12" cy="17" r="0.6" fill="black"/></g></svg>)"},
                {QStringLiteral("play.fill"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M7 4.6a1 1 0 0 1 1.5-.9l11 6.9a1.6 1.6 0 0 1 0 2.8l-11 6.9a1 1 0 0 1-1.5-.9z"/></svg>)"},
                {QStringLiteral("pause.fill"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect x="6" y="4.5" width="4.2" height="15" rx="1.2"/><rect x="13.8" y="4.5" width="4.2" height="15" rx="1.2"/></svg>)"},
                {QStringLiteral("stop.fill"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect x="5" y="5" width="14" height="14" rx="2.5"/></svg>)"},
                {QStringLiteral("mic.fill"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect x="8.5" y="2.5" width="7" height="12" rx="3.5"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21" fill="none" stroke="black" stroke-width="2" stroke-linecap="round"/></svg>)"},
                {QStringLiteral("mic.slash"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M4 4l16 16"/></g></svg>)"},
                {QStringLiteral("bubble.left.and.text.bubble.right"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M3 5.5A2.5 2.5 0 0 1 5.5 3h7A2.5 2.5 0 0 1 15 5.5v3a2.5 2.5 0 0 1-2.5 2.5H8l-3 2.5V11A2.5 2.5 0 0 1 3 8.5z"/><path d="M17.5 9H19a2 2 0 0 1 2 2v4a2 2 0 0 1-2 2v2.5L16 17h-4a2 2 0 0 1-2-2v-1M13 13.5h5"/></g></svg>)"},
                {QStringLiteral("bubble.left.and.bubble.right.fill"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M2.5 5.5A2.5 2.5 0 0 1 5 3h8a2.5 2.5 0 0 1 2.5 2.5v4A2.5 2.5 0 0 1 13 12H8.5l-3.5 3v-3A2.5 2.5 0 0 1 2.5 9.5z"/><path d="M17 8h2a2.5 2.5 0 0 1 2.5 2.5v4A2.5 2.5 0 0 1 19 17v3l-3.5-3H11a2.5 2.5 0 0 1-2.5-2.5v-1h4.5a4 4 0 0 0 4-4z"/></svg>)"},
                {QStringLiteral("folder"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M3 6.5A1.5 1.5 0 0 1 4.5 5h4.2l2 2h8.8A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z"/></g></svg>)"},
                {QStringLiteral("envelope"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="5.5" width="18" height="13" rx="2"/><path d="M3.5 7l8.5 6.5L20.5 7"/></g></svg>)"},
                {QStringLiteral("waveform"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M4 10v4M8 7v10M12 4v16M16 8v8M20 11v2"/></g></svg>)"},
                {QStringLiteral("doc.on.doc"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><rect x="8" y="7" width="11" height="14" rx="2"/><path d="M5 16V5a2 2 0 0 1 2-2h8"/></g></svg>)"},
                {QStringLiteral("chevron.left"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M15 5l-7 7l7 7"/></g></svg>)"},
                {QStringLiteral("chevron.right"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M9 5l7 7l-7 7"/></g></svg>)"},
                {QStringLiteral("macwindow.on.rectangle"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><rect x="7" y="3" width="14" height="11" rx="1.8"/><path d="M7 6.5h14M4 8v10a2 2 0 0 0 2 2h11"/></g></svg>)"},
                {QStringLiteral("macwindow"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="4" width="18" height="16" rx="2"/><path d="M3 8.5h18"/></g></svg>)"},
                {QStringLiteral("bell.badge"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M6 16V11a6 6 0 0 1 8.5-5.5M18 11v5l1.5 2h-15L6 16M10 20.5a2 2 0 0 0 4 0"/><circle cx="18" cy="6" r="2.5" fill="black"/></g></svg>)"},
                {QStringLiteral("rectangle.on.rectangle"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><rect x="7" y="3" width="14" height="11" rx="1.8"/><path d="M4 8v10a2 2 0 0 0 2 2h11"/></g></svg>)"},
                {QStringLiteral("keyboard"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><rect x="2.5" y="6" width="19" height="12" rx="2"/><path d="M6 10h.01M9 10h.01M12 10h.01M15 10h.01M18 10h.01M6 14h.01M18 14h.01M9 14h6"/></g></svg>)"},
                {QStringLiteral("character.bubble"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M4 5.5A2.5 2.5 0 0 1 6.5 3h11A2.5 2.5 0 0 1 20 5.5v8a2.5 2.5 0 0 1-2.5 2.5H10l-4 4v-4h0.5A2.5 2.5 0 0 1 4 13.5z"/><path d="M9.5 13l2.5-7l2.5 7M10.3 10.8h3.4"/></g></svg>)"},
                {QStringLiteral("wrench.and.screwdriver"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M14.5 6.5a4 4 0 0 0 5 5L20 11l-9 9a2 2 0 0 1-3-3l9-9zM4 4l2 1l3.5 3.5l-1 1L5 6z"/></g></svg>)"},
                {QStringLiteral("sparkles"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M10 3l1.8 5.2L17 10l-5.2 1.8L10 17l-1.8-5.2L3 10l5.2-1.8zM18 14l.9 2.1L21 17l-2.1.9L18 20l-.9-2.1L15 17l2.1-.9z"/></g></svg>)"},
                {QStringLiteral("slider.horizontal.3"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M3 6h18M3 12h18M3 18h18"/><circle cx="8" cy="6" r="2" fill="white"/><circle cx="15" cy="12" r="2" fill="white"/><circle cx="10" cy="18" r="2" fill="white"/></g></svg>)"},
                {QStringLiteral("clock.arrow.circlepath"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M4 12a8 8 0 1 0 2.4-5.7M4 4v4h4"/><path d="M12 8v4l3 2"/></g></svg>)"},
                {QStringLiteral("switch.2"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="5" width="18" height="6" rx="3"/><circle cx="18" cy="8" r="1.5" fill="black"/><rect x="3" y="13" width="18" height="6" rx="3"/><circle cx="6" cy="16" r="1.5" fill="black"/></g></svg>)"},
                {QStringLiteral("hand.raised"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M8 13V5.5a1.5 1.5 0 0 1 3 0V11M11 10V4a1.5 1.5 0 0 1 3 0v6M14 10V5.5a1.5 1.5 0 0 1 3 0V13c0 4.5-2.5 8-6.5 8C7 21 5.5 18 4 15l-.5-1a1.5 1.5 0 0 1 2.5-1.5L8 15"/></g></svg>)"},
                {QStringLiteral("memorychip"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="7" width="18" height="10" rx="1.5"/><path d="M7 7v10M11 7v10M15 7v10M5 17v3M19 17v3M5 4v3M19 4v3"/></g></svg>)"},
                {QStringLiteral("waveform.badge.mic"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M3 10v4M6.5 7v10M10 4v16M13.5 9v6"/><rect x="16" y="6" width="4" height="7" rx="2"/><path d="M14.5 12a3.5 3.5 0 0 0 7 0M18 15.5V18"/></g></svg>)"},
                {QStringLiteral("waveform.badge.exclamationmark"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M3 10v4M6.5 7v10M10 4v16M13.5 9v6M19 5v9"/><circle cx="19" cy="18.5" r="0.6" fill="black"/></g></svg>)"},
                {QStringLiteral("option"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M3 6h5l7 12h6M14 6h7"/></g></svg>)"},
                {QStringLiteral("globe"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3c2.5 2.5 3.5 5.5 3.5 9s-1 6.5-3.5 9c-2.5-2.5-3.5-5.5-3.5-9s1-6.5 3.5-9"/></g></svg>)"},
                {QStringLiteral("gauge.medium"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M3.5 17a9 9 0 1 1 17 0"/><path d="M12 16l3.5-6"/><circle cx="12" cy="16" r="1.2" fill="black"/></g></svg>)"},
                {QStringLiteral("sidebar.left"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="4" width="18" height="16" rx="2"/><path d="M9 4v16M5.5 8h1.5M5.5 11h1.5"/></g></svg>)"},
                {QStringLiteral("headphones"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M4 16v-4a8 8 0 0 1 16 0v4"/><rect x="3" y="14" width="4" height="6" rx="1.5"/><rect x="17" y="14" width="4" height="6" rx="1.5"/></g></svg>)"},
                {QStringLiteral("textformat.abc"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M2.5 17l3-9l3 9M3.5 14h4M11 8v9h3a2.2 2.2 0 0 0 0-4.5h-3M11 12.5h2.5a2.2 2.2 0 0 0 0-4.5H11M21.5 9.5a3 3 0 0 0-2-1a3.5 3.5 0 0 0 0 8.5a3 3 0 0 0 2-1"/></g></svg>)"},
                {QStringLiteral("xmark.circle"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><circle cx="12" cy="12" r="9"/><path d="M9 9l6 6M15 9l-6 6"/></g></svg>)"},
                {QStringLiteral("battery.100"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect x="2.5" y="7" width="17" height="10" rx="2.5" fill="none" stroke="black" stroke-width="1.8"/><rect x="4.5" y="9" width="13" height="6" rx="1"/><rect x="20.5" y="10" width="1.8" height="4" rx="0.9"/></svg>)"},
                {QStringLiteral("eye"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M2 12s3.5-6.5 10-6.5S22 12 22 12s-3.5 6.5-10 6.5S2 12 2 12z"/><circle cx="12" cy="12" r="3"/></g></svg>)"},
                {QStringLiteral("eye.slash"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M2 12s3.5-6.5 10-6.5S22 12 22 12s-3.5 6.5-10 6.5S2 12 2 12z"/><circle cx="12" cy="12" r="3"/><path d="M4 4l16 16"/></g></svg>)"},
                {QStringLiteral("trash"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M4 6.5h16M9 6.5V4h6v2.5M6 6.5l1 13.5h10l1-13.5M10 10v7M14 10v7"/></g></svg>)"},
                {QStringLiteral("rectangle.inset.filled"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect x="3" y="5" width="18" height="14" rx="2.5" fill="none" stroke="black" stroke-width="1.8"/><rect x="6.5" y="8.5" width="11" height="7" rx="1"/></svg>)"},
                {QStringLiteral("checkmark.seal"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M12 2.5l2.3 1.7l2.9-.1l.9 2.7l2.3 1.7l-.9 2.7l.9 2.7l-2.3 1.7l-.9 2.7l-2.9-.1L12 21.5l-2.3-1.7l-2.9.1l-.9-2.7l-2.3-1.7l.9-2.7l-.9-2.7l2.3-1.7l.9-2.7l2.9.1z"/><path d="M8.5 12l2.5 2.5l4.5-5"/></g></svg>)"},
                {QStringLiteral("clock.badge.xmark"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M20.5 12.5A8.5 8.5 0 1 1 12 3.5"/><path d="M12 7.5V12l3 2M16.5 3.5l4 4M20.5 3.5l-4 4"/></g></svg>)"},
                {QStringLiteral("arrow.clockwise"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3M19.5 4v4h-4"/></g></svg>)"},
                {QStringLiteral("arrow.uturn.backward"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M8 5L4 9l4 4M4 9h10.5a5.5 5.5 0 0 1 0 11H9"/></g></svg>)"},
                {QStringLiteral("text.bubble"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M4 5.5A2.5 2.5 0 0 1 6.5 3h11A2.5 2.5 0 0 1 20 5.5v8a2.5 2.5 0 0 1-2.5 2.5H10l-4 4v-4h0.5A2.5 2.5 0 0 1 4 13.5zM8 8h8M8 11.5h5"/></g></svg>)"},
                {QStringLiteral("lightbulb"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M9 17.5h6M10 21h4M12 3a6 6 0 0 0-3.5 10.9c.6.5 1 1.2 1 2V17h5v-1.1c0-.8.4-1.5 1-2A6 6 0 0 0 12 3z"/></g></svg>)"},
                {QStringLiteral("photo.badge.plus"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M13 19H5.5A2.5 2.5 0 0 1 3 16.5v-10A2.5 2.5 0 0 1 5.5 4h11A2.5 2.5 0 0 1 19 6.5V12"/><path d="M3.5 15.5l4.5-4.5l4 4l2-2l2 2"/><circle cx="14.5" cy="8.5" r="1.3"/><path d="M19 15v6M16 18h6"/></g></svg>)"},
                {QStringLiteral("checkmark"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M4.5 12.5l5 5l10-11" fill="none" stroke="black" stroke-width="2.6" stroke-linecap="round" stroke-linejoin="round"/></svg>)"},
                {QStringLiteral("doc.text.magnifyingglass"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M13 21H6.5A1.5 1.5 0 0 1 5 19.5v-15A1.5 1.5 0 0 1 6.5 3H14l5 5v3M14 3v5h5M8 11h4M8 14h2"/><circle cx="16" cy="16" r="2.8"/><path d="M18 18l2.5 2.5"/></g></svg>)"},
                {QStringLiteral("bolt"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M13.5 2L4.5 13.5H11L10 22l9-11.5h-6.5z"/></svg>)"},
                {QStringLiteral("checkmark.shield"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M12 3l7.5 3v5.5c0 4.5-3 8-7.5 9.5c-4.5-1.5-7.5-5-7.5-9.5V6z"/><path d="M8.5 12l2.5 2.5l4.5-5"/></g></svg>)"},
                {QStringLiteral("dock.rectangle"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="4" width="18" height="16" rx="2"/><path d="M6 16.5h12"/></g></svg>)"},
                {QStringLiteral("circle.lefthalf.filled"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><circle cx="12" cy="12" r="9" fill="none" stroke="black" stroke-width="1.8"/><path d="M12 3a9 9 0 0 0 0 18z"/></svg>)"},
                {QStringLiteral("laptopcomputer"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><rect x="5" y="5" width="14" height="10" rx="1.5"/><path d="M2.5 18.5h19"/></g></svg>)"},
                {QStringLiteral("paintbrush"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M20 4L11 13M11 13l-1.5-1.5a3 3 0 0 0-4 4C5 17.5 4 19 3 20c3 0 5.5-.5 6.5-1.5a3 3 0 0 0 1.5-5.5z"/></g></svg>)"},
                {QStringLiteral("wand.and.stars"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M4 20L15 9M13 7l4 4M18 3v3M16.5 4.5h3M20 9v2M19 10h2M8 3v2M7 4h2"/></g></svg>)"},
                {QStringLiteral("person.crop.circle"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><circle cx="12" cy="12" r="9"/><circle cx="12" cy="10" r="3"/><path d="M6.5 18.5a6.5 6.5 0 0 1 11 0"/></g></svg>)"},
                {QStringLiteral("arrow.right"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.9" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M4 12h15M13.5 6l6 6l-6 6"/></g></svg>)"},
                {QStringLiteral("plus"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M12 4.5v15M4.5 12h15" stroke="black" stroke-width="2.4" stroke-linecap="round"/></svg>)"},
                {QStringLiteral("info.circle"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><circle cx="12" cy="12" r="9"/><path d="M12 11v6"/><circle cx="12" cy="7.6" r="0.6" fill="black"/></g></svg>)"},
                {QStringLiteral("pencil.line"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M14.5 4.5l3 3L8 17l-4 1l1-4zM12.5 6.5l3 3M4 21h16"/></g></svg>)"},
                {QStringLiteral("quote.bubble"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M4 5.5A2.5 2.5 0 0 1 6.5 3h11A2.5 2.5 0 0 1 20 5.5v8a2.5 2.5 0 0 1-2.5 2.5H10l-4 4v-4h.5A2.5 2.5 0 0 1 4 13.5z"/></g><path d="M8 7.5h3v3l-1.5 2.5h-1.2l1-2.5H8zM13 7.5h3v3l-1.5 2.5h-1.2l1-2.5H13z"/></svg>)"},
                {QStringLiteral("list.bullet.rectangle"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="4" width="18" height="16" rx="2"/><path d="M11 9h6M11 12h6M11 15h6"/></g><circle cx="7.5" cy="9" r="1"/><circle cx="7.5" cy="12" r="1"/><circle cx="7.5" cy="15" r="1"/></svg>)"},
                {QStringLiteral("paperplane"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><g stroke="black" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"><path d="M21 3L3 10.5l7 2.5l2.5 7zM21 3L10 13"/></g></svg>)"},
                {QStringLiteral("minus"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M5 12h14" stroke="black" stroke-width="2" stroke-linecap="round"/></svg>)"},
                {QStringLiteral("chevron.up.chevron.down"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M7.5 9.5L12 5l4.5 4.5M7.5 14.5L12 19l4.5-4.5" fill="none" stroke="black" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/></svg>)"},
            };
    return table;
}

QSvgRenderer* renderer(const QString& name) {
    static QHash<QString, std::shared_ptr<QSvgRenderer>> cache;
    auto found = cache.find(name);
    if (found != cache.end())
        return found->get();
    const auto art = artwork().find(name);
    if (art == artwork().end())
        return nullptr;
    auto made = std::make_shared<QSvgRenderer>(art.value());
    cache.insert(name, made);
    return made.get();
}

} // namespace

bool exists(const QString& name) {
    return artwork().contains(name);
}

QImage image(const QString& name, int side, const QColor& color, qreal devicePixelRatio) {
    const int pixels = static_cast<int>(std::lround(side * devicePixelRatio));
    QImage out(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    out.setDevicePixelRatio(devicePixelRatio);
    QSvgRenderer* svg = renderer(name);
    if (!svg)
        return out;
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    svg->render(&painter, QRectF(0, 0, side, side));
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRectF(0, 0, side, side), color);
    return out;
}

void paint(QPainter& painter, const QRectF& rect, const QString& name, const QColor& color) {
    if (!exists(name) || rect.isEmpty())
        return;
    const qreal side = std::min(rect.width(), rect.height());
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QImage tinted = image(name, static_cast<int>(std::ceil(side)), color, ratio);
    const QRectF target(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side);
    painter.drawImage(target, tinted);
}

} // namespace Symbols
