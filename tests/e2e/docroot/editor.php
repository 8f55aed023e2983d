<?php require __DIR__ . "/_vars.inc"; show_vars("editor", "Editor"); ?>
</body></html>
