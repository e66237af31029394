// Placeholder until the favourites bar lands; its owner replaces this file.
export function FavoritesBar() {
  return <div className="favorites-bar" data-testid="favorites-bar" />;
}

export default FavoritesBar;
