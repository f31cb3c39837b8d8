<h1>[$title = 'Page'][$title]</h1>
[include('inc/menu.inc')]
[include: '/inc/footer.inc']
after: [$from_item]
