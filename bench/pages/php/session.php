<?php
session_start();
$_SESSION['visits'] = ($_SESSION['visits'] ?? 0) + 1;
echo '<p>visits: ' . $_SESSION['visits'] . '</p>';
