"""Small correct KEL2 containers built with write_container, for the container tests."""
import kelp_v2_cpp as k


def grid_tiles(width, height, tile_size, payload=lambda n: bytes([n + 1]) * (n + 3)):
    """Tile tuples covering the grid row-major; tile n gets payload(n)."""
    tiles = []
    for y in range(0, height, tile_size):
        for x in range(0, width, tile_size):
            n = len(tiles)
            w, h = min(tile_size, width - x), min(tile_size, height - y)
            tiles.append((x, y, w, h, n % 4, n % 2, 1, 100 + n, payload(n)))
    return tiles


def small_container(metadata=b"meta"):
    """100 x 100 pixels in 64-pixel tiles: four tiles, the right and bottom ones 36 wide/high."""
    tiles = grid_tiles(100, 100, 64)
    return k.write_container(1, 8, 1, 100, 100, 64, metadata, tiles), tiles
