// The row painter of the two catalogue lists: the locations tree (kind 0: tabs, groups, "Smart
// Connect" rows and nodes) and the imported profiles list (kind 1). It paints the whole row
// itself (background, connection marks, flag, one or two text lines, latency, signal bars and one
// trailing action: the favourite star, the smart-connect bolt or a profile's "…"), and turns a
// click on a node's star into favoriteClicked. It holds no model data; everything it shows comes
// from the item-data roles below, which the catalogue tree model provides and which a profiles
// model provides for the roles it uses. GUI thread only.
#pragma once

#include <QColor>
#include <QModelIndex>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <QStyledItemDelegate>

class QPainter;
class QWidget;

namespace velto::gui {

// The item-data roles the delegate and the locations tree read (UserRole + 1 .. + 16).
namespace LocationsRole {
inline constexpr int Kind = Qt::UserRole + 1;               // "root", "tab", ... "node"
inline constexpr int NodeId = Qt::UserRole + 2;             // string; empty for other rows
inline constexpr int Selected = Qt::UserRole + 3;           // bool: the selected server
inline constexpr int Connected = Qt::UserRole + 4;          // bool: the connected node
inline constexpr int ContainsConnected = Qt::UserRole + 5;  // bool: holds the connected server
inline constexpr int SearchText = Qt::UserRole + 6;         // string (the filter's)
inline constexpr int FlagCode = Qt::UserRole + 7;           // string: country code
inline constexpr int SignalLevel = Qt::UserRole + 8;        // int 0-100, absent when unknown
inline constexpr int PingMs = Qt::UserRole + 9;             // int ms, absent when unknown
inline constexpr int CatalogFavorite = Qt::UserRole + 10;   // bool: favourite in the catalogue
inline constexpr int Favorite = Qt::UserRole + 11;          // bool: in the page's favourite set
inline constexpr int SmartSelector = Qt::UserRole + 12;     // string: connect selector
inline constexpr int GroupSelector = Qt::UserRole + 13;     // string: group connect key
inline constexpr int Badges = Qt::UserRole + 14;            // string list
inline constexpr int SmartConnect = Qt::UserRole + 15;      // bool: a "Smart Connect" row
inline constexpr int ConnectedTarget = Qt::UserRole + 16;   // bool: the connected target
}  // namespace LocationsRole

// The row is connected (the node, or the connected target).
bool isConnectedRow(const QModelIndex& index);
// The row contains the connected server (or is the connected target).
bool holdsConnectedRow(const QModelIndex& index);

// The 32 by 32 square of a row's trailing action: the row inset by 8 horizontally and 4
// vertically, square against its trailing edge, centred vertically. Invalid for an invalid row.
QRect trailingActionRect(const QRect& rowRect, Qt::LayoutDirection direction);
// The 18 by 18 star, filled or outline, in one colour; cached in QPixmapCache under
// "velto-favorite:<filled|outline>:<rgba>:<ratio>". Null for an invalid colour.
QPixmap favoritePixmap(bool filled, const QColor& color, qreal devicePixelRatio);
// A "✓" centred in an 18 by 18 square centred in box: white on a disc of color when filled, in
// color when not. Nothing for a null painter or an invalid box.
void drawCheckBadge(QPainter* painter, const QRect& box, const QColor& color, bool filled);
// Clips the painter (intersecting its clip) to the widget's rectangle with rounded bottom corners
// of radius 7 and square top corners, so rows never paint over the frame's rounded bottom.
void clipToRoundedViewBottom(QPainter* painter, const QWidget* widget);
// The background of a row, shared by the delegate and the tree view: darker or lighter than base
// when selected, hovered or odd, the base blended with the accent when the row holds the
// connected server. Invalid when the row gets no fill of its own.
QColor locationsRowBackground(const QColor& base, const QColor& accent, bool selectedInView,
                              bool connected, bool holdsConnected, bool hovered, int row);

class LocationsItemDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  enum Kind { LocationsTree = 0, ProfilesList = 1 };

  // Where paint puts each part of a row; an invalid rectangle for a part that is not drawn (the
  // action square is valid when it is reserved, whether or not anything is drawn in it).
  struct RowLayout {
    QRect action;
    QRect bars;
    QRect latency;
    QRect mark;
    QRect flag;
    QRect text;
    QString latencyText;
    bool nodeRow = false;
    bool showBolt = false;
    bool showStar = false;
    bool selectedInView = false;
  };

  LocationsItemDelegate(QObject* parent, int kind);

  int kind() const { return kind_; }
  // Text, muted, accent, accent-strong and accent-text colours; an invalid colour falls back to
  // the row's palette. The caller repaints the viewport.
  void setColors(const QColor& text, const QColor& muted, const QColor& accent,
                 const QColor& accentStrong, const QColor& accentText);
  // Profiles list: false draws the "…" in the disabled text colour (an operation is busy).
  void setActionsEnabled(bool enabled);
  // Locations tree: whether the bolt shows on rows that offer smart connect, and whether it is
  // drawn active. The caller repaints the viewport.
  void setSmartConnectState(bool shown, bool enabled);
  bool actionsEnabled() const { return actionsEnabled_; }
  bool smartConnectShown() const { return smartConnectShown_; }
  bool smartConnectEnabled() const { return smartConnectEnabled_; }

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // A left press or release on the trailing action square of a row with a node id (role 258) is
  // consumed; the release emits favoriteClicked with the opposite of the catalogue flag.
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

  // The layout paint uses for this row (option as the view hands it over).
  RowLayout rowLayout(const QStyleOptionViewItem& option, const QModelIndex& index) const;

 signals:
  void favoriteClicked(const QModelIndex& index, bool favorite);

 private:
  struct Colors {
    QColor text, muted, accent, accentStrong, accentText, base, disabledText;
  };
  Colors resolveColors(const QStyleOptionViewItem& option) const;
  RowLayout layoutRow(const QStyleOptionViewItem& opt, const QModelIndex& index,
                      const QFont& smallFont) const;
  // The parts of a row paint draws, each in its place of the layout.
  void paintAction(QPainter* painter, const QStyleOptionViewItem& opt, const QModelIndex& index,
                   const RowLayout& l, const Colors& c, bool hovered) const;
  void paintMark(QPainter* painter, const QModelIndex& index, const RowLayout& l, const Colors& c,
                 bool connected, bool holds) const;
  void paintFlag(QPainter* painter, const QStyleOptionViewItem& opt, const QModelIndex& index,
                 const RowLayout& l) const;
  void paintTexts(QPainter* painter, const QStyleOptionViewItem& opt, const QModelIndex& index,
                  const RowLayout& l, const Colors& c, const QFont& smallFont, bool holds) const;

  int kind_;
  bool actionsEnabled_ = true;
  bool smartConnectShown_ = false;
  bool smartConnectEnabled_ = true;
  QColor textColor_;
  QColor mutedColor_;
  QColor accentColor_;
  QColor accentStrongColor_;
  QColor accentTextColor_;
};

}  // namespace velto::gui
