// The grid's state without a display: layout geometry, selection, exclusive
// mode by click counts, layout changes and paging.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "app/DisplayGrid.h"

namespace {

// The tiles as the grid leaves them; every call checks the index it is given.
class FakeTiles : public DisplayGridTiles {
public:
    void setTileSelected(int index, bool selected) override {
        check(index);
        this->selected[index] = selected;
    }
    void removeTile(int index) override {
        check(index);
        shown.erase(index);
    }
    void insertTile(int index, const GridRect& area, const GridRect&) override {
        check(index);
        shown[index] = area;
    }
    void check(int index) {
        ASSERT_GE(index, 0);
        ASSERT_LT(index, 16);
    }
    std::vector<int> selectedTiles() const {
        std::vector<int> s;
        for (int i = 0; i < 16; ++i)
            if (selected[i]) s.push_back(i);
        return s;
    }
    std::vector<int> shownTiles() const {
        std::vector<int> s;
        for (auto& [i, _] : shown) s.push_back(i);
        return s;
    }
    bool selected[16] = {};
    std::map<int, GridRect> shown;
};

class Delegate : public DisplayManagerDelegate {
public:
    void selectChangeFrom(int from, int to) override { heard.emplace_back(from, to); }
    std::vector<std::pair<int, int>> heard;
};

struct Grid {
    explicit Grid(float w = 800, float h = 600, GridGeometry g = GridGeometry::Pages)
        : grid(tiles, g, GridRect{0, 0, w, h}, [] { return std::array<float, 2>{1920, 1080}; }) {
        grid.setDelegate(&delegate);
    }
    // A press at the centre of a page position.
    void click(int position, int count = 1) {
        const GridRect r = grid.displayArea(position);
        grid.mouseDown(r.x + r.width / 2, r.y + r.height / 2, count);
    }
    FakeTiles tiles;
    Delegate delegate;
    DisplayGrid grid;
};

TEST(GridGeometry, Layouts) {
    struct Case {
        float w, h;
        int layout;
        std::vector<GridRect> areas;  // positions 0 ..
    };
    const Case cases[] = {
        {800, 600, 1, {{0, 0, 800, 600}}},
        {800, 600, 4, {{0, 300, 400, 300}, {400, 300, 400, 300}, {0, 0, 400, 300}, {400, 0, 400, 300}}},
        {800, 600, 9, {{0, 400, 266, 200}, {266, 400, 266, 200}, {532, 400, 266, 200}, {0, 200, 266, 200},
                       {266, 200, 266, 200}, {532, 200, 266, 200}, {0, 0, 266, 200}, {266, 0, 266, 200},
                       {532, 0, 266, 200}}},
        {800, 600, 8, {{0, 150, 600, 450}, {600, 450, 200, 150}, {600, 300, 200, 150}, {600, 150, 200, 150},
                       {0, 0, 200, 150}, {200, 0, 200, 150}, {400, 0, 200, 150}, {600, 0, 200, 150}}},
        {1001, 601, 6, {{0, 200, 666, 400}, {666, 400, 333, 200}, {666, 200, 333, 200}, {0, 0, 333, 200},
                        {333, 0, 333, 200}, {666, 0, 333, 200}}},
        {800, 600, 16, {{0, 450, 200, 150}, {200, 450, 200, 150}, {400, 450, 200, 150}, {600, 450, 200, 150},
                        {0, 300, 200, 150}, {200, 300, 200, 150}, {400, 300, 200, 150}, {600, 300, 200, 150},
                        {0, 150, 200, 150}, {200, 150, 200, 150}, {400, 150, 200, 150}, {600, 150, 200, 150},
                        {0, 0, 200, 150}, {200, 0, 200, 150}, {400, 0, 200, 150}, {600, 0, 200, 150}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "layout " << c.layout << " on " << c.w << "x" << c.h);
        Grid g(c.w, c.h);
        g.grid.setLayout(c.layout);
        ASSERT_EQ(g.grid.layout(), c.layout);
        for (size_t p = 0; p < c.areas.size(); ++p) {
            const GridRect a = g.grid.displayArea(int(p)), e = c.areas[p];
            EXPECT_TRUE(a == e) << "position " << p << ": {" << a.x << ", " << a.y << ", " << a.width << ", "
                                << a.height << "}";
            // The tile of each position is shown there, and only those tiles.
            EXPECT_TRUE(g.tiles.shown.at(int(p)) == e) << "tile " << p;
        }
        EXPECT_EQ(g.tiles.shown.size(), c.areas.size());
    }
}

TEST(GridGeometry, SquareBaseAndOtherCounts) {
    // The base geometry lays any count out in n x n cells.
    Grid square(800, 600, GridGeometry::Square);
    square.grid.setLayout(6);
    EXPECT_TRUE(square.grid.displayArea(0) == (GridRect{0, 300, 400, 300}));
    EXPECT_TRUE(square.grid.displayArea(3) == (GridRect{400, 0, 400, 300}));

    // A count without its own geometry keeps the areas it finds, a request above
    // 16 gives 16.
    Grid g;
    g.grid.setLayout(8);
    g.grid.setLayout(5);
    EXPECT_EQ(g.grid.layout(), 5);
    EXPECT_TRUE(g.tiles.shown.at(0) == (GridRect{0, 150, 600, 450}));
    EXPECT_EQ(g.tiles.shownTiles(), (std::vector<int>{0, 1, 2, 3, 4}));
    g.grid.setLayout(40);
    EXPECT_EQ(g.grid.layout(), 16);
    EXPECT_EQ(g.tiles.shown.size(), 16u);
}

TEST(GridSelection, LayoutChangesKeepOrResetIt) {
    Grid g;
    EXPECT_EQ(g.tiles.selectedTiles(), std::vector<int>{0});
    g.grid.changeSelectedToChannel(10);
    EXPECT_EQ(g.delegate.heard, (std::vector<std::pair<int, int>>{{0, 10}}));
    g.grid.setLayout(4);
    EXPECT_EQ(g.grid.currentSelected(), 0u);
    EXPECT_EQ(g.delegate.heard.back(), std::make_pair(10, 0));
    EXPECT_EQ(g.tiles.selectedTiles(), std::vector<int>{0});

    g.grid.changeSelectedToChannel(2);
    g.delegate.heard.clear();
    g.grid.setLayout(9);
    EXPECT_EQ(g.grid.currentSelected(), 2u);
    EXPECT_TRUE(g.delegate.heard.empty());
    EXPECT_EQ(g.tiles.selectedTiles(), std::vector<int>{2});

    // The same layout again: only leaves exclusive mode.
    g.grid.exclusiveMode(true);
    EXPECT_TRUE(g.tiles.selectedTiles().empty());
    EXPECT_EQ(g.tiles.shownTiles(), std::vector<int>{2});
    g.grid.setLayout(9);
    EXPECT_FALSE(g.grid.isExclusiveMode());
    EXPECT_EQ(g.tiles.shown.size(), 9u);
    EXPECT_EQ(g.tiles.selectedTiles(), std::vector<int>{2});
    const auto shownBefore = g.tiles.shown;
    g.grid.setLayout(9);
    EXPECT_EQ(g.grid.currentSelected(), 2u);
    EXPECT_TRUE(g.delegate.heard.empty());

    // Selecting beyond the layout is ignored.
    g.grid.changeSelectedToChannel(9);
    EXPECT_EQ(g.grid.currentSelected(), 2u);
}

TEST(GridSelection, ClicksAndClickCounts) {
    Grid g;
    g.grid.setLayout(4);
    // The top-left tile is the one with the larger y.
    g.grid.mouseDown(10, 590, 1);
    EXPECT_EQ(g.grid.currentSelected(), 0u);
    EXPECT_TRUE(g.delegate.heard.empty());  // already selected: no message
    g.grid.mouseDown(10, 10, 1);
    EXPECT_EQ(g.grid.currentSelected(), 2u);
    EXPECT_EQ(g.delegate.heard, (std::vector<std::pair<int, int>>{{0, 2}}));
    EXPECT_EQ(g.tiles.selectedTiles(), std::vector<int>{2});

    // Presses 1..4 of one multi-click on tile 3: the 2nd and the 4th toggle.
    struct Step {
        int count;
        bool exclusive;
    };
    for (const Step s : {Step{1, false}, Step{2, true}, Step{3, true}, Step{4, false}}) {
        g.click(3, s.count);
        EXPECT_EQ(g.grid.isExclusiveMode(), s.exclusive) << "press " << s.count;
        EXPECT_EQ(g.grid.currentSelected(), 3u);
        if (s.exclusive) {
            EXPECT_EQ(g.tiles.shownTiles(), std::vector<int>{3});
            EXPECT_TRUE(g.tiles.shown.at(3) == (GridRect{0, 0, 800, 600}));
            EXPECT_TRUE(g.tiles.selectedTiles().empty());
        } else {
            EXPECT_EQ(g.tiles.shown.size(), 4u);
            EXPECT_EQ(g.tiles.selectedTiles(), std::vector<int>{3});
        }
    }

    // A double click outside every tile still shows the selected tile alone.
    Grid odd(1001, 601);
    odd.grid.setLayout(6);
    odd.grid.mouseDown(1000.5f, 300, 2);  // the uncovered strip on the right
    EXPECT_TRUE(odd.grid.isExclusiveMode());
    EXPECT_EQ(odd.tiles.shownTiles(), std::vector<int>{0});
}

TEST(GridPaging, NeverPastTheLastTile) {
    Grid g;
    g.grid.setLayout(6);
    // Forwards: 0, 6, 12 (tiles 12..15 then 0, 1), then 18 mod 16 = 2.
    const std::vector<std::pair<int, std::vector<int>>> forward = {
        {6, {6, 7, 8, 9, 10, 11}}, {12, {0, 1, 12, 13, 14, 15}}, {2, {2, 3, 4, 5, 6, 7}}};
    for (const auto& [start, tiles] : forward) {
        g.grid.nextGroup();
        EXPECT_EQ(g.grid.startIndex(), start);
        EXPECT_EQ(g.grid.currentSelected(), unsigned(start));
        EXPECT_EQ(g.tiles.shownTiles(), tiles);
        EXPECT_EQ(g.tiles.selectedTiles(), std::vector<int>{start});
    }

    // Layout 9 steps by 8; backwards from 0 wraps to 8, which shows 8..15 and 0.
    Grid nine;
    nine.grid.setLayout(9);
    // The paging lines are debug chatter on the one log path.
    std::string lines;
    const vor::LogLevel level = vor::GetLogLevel();
    vor::SetLogLevel(vor::LogLevel::Debug);
    vor::SetLogSink([&](vor::LogLevel l, const std::string& line) {
        if (l == vor::LogLevel::Debug) lines += line;
    });
    nine.grid.previousGroup();
    vor::SetLogSink(nullptr);
    vor::SetLogLevel(level);
    EXPECT_EQ(lines, "pre, previousGroup: _start index: -8\npost: previousGroup: _start index: 8\n");
    EXPECT_EQ(nine.grid.startIndex(), 8);
    EXPECT_EQ(nine.tiles.shownTiles(), (std::vector<int>{0, 8, 9, 10, 11, 12, 13, 14, 15}));
    // A click on the last position selects tile 0, not a tile 16.
    nine.click(8);
    EXPECT_EQ(nine.grid.currentSelected(), 0u);

    // All 16 shown: paging does nothing.
    Grid all;
    all.grid.nextGroup();
    all.grid.previousGroup();
    EXPECT_EQ(all.grid.startIndex(), 0);

    // Exclusive mode steps the selection, wrapping both ways.
    Grid ex;
    ex.grid.setLayout(4);
    ex.grid.exclusiveMode(true);
    ex.grid.previousGroup();
    EXPECT_EQ(ex.grid.currentSelected(), 15u);
    EXPECT_EQ(ex.tiles.shownTiles(), std::vector<int>{15});
    ex.grid.nextGroup();
    EXPECT_EQ(ex.grid.currentSelected(), 0u);
    EXPECT_EQ(ex.tiles.shownTiles(), std::vector<int>{0});
}

TEST(GridFullScreen, BorderFollowsTheFlag) {
    Grid g;
    g.grid.setLayout(4);
    g.grid.setFullScreenFlag(true);
    g.grid.reshape(1920, 1080);
    EXPECT_TRUE(g.grid.displayArea(0) == (GridRect{0, 540, 960, 540}));
    g.grid.setFullScreenFlag(false);
    g.grid.reshape(800, 600);
    EXPECT_TRUE(g.grid.displayArea(0) == (GridRect{0, 300, 400, 300}));
}

}  // namespace
