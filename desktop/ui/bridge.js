// Page-side adapter: wraps the shell's global page API into window.electronAPI,
// one method per operation the pages use, so that screen scripts never spell
// a command name or an argument key themselves. Holds no state and adds no
// error handling: every method hands back what the shell's call returns.
(function () {
  'use strict';

  // No context menu of the web view, and no reload, print or developer tools
  // keys. Added before the API is built, so they hold even without the API.
  document.addEventListener('contextmenu', (e) => e.preventDefault());
  document.addEventListener('keydown', (e) => {
    const key = e.key;
    if ((e.ctrlKey && (key === 'r' || key === 'R' || key === 'p' || key === 'P')) || key === 'F12' ||
        (e.ctrlKey && e.shiftKey && key === 'I')) {
      e.preventDefault();
    }
  });

  const shell = window.__PELNARA__;
  if (!shell) throw new Error('bridge.js: the page API of the shell is missing');
  const invoke = shell.core.invoke;
  const listen = shell.event.listen;

  // A command without arguments sends no record.
  const call = (name) => () => invoke(name);
  const onPayload = (event, callback) => listen(event, (e) => callback(e.payload));

  window.electronAPI = {
    // Application and windows
    appVersion: call('get_app_version'),
    updateTitle: (title) => invoke('update_title', { newTitle: title }),
    getTitle: call('get_title'),
    browserLogin: call('open_browser_login'),
    openSettings: call('open_settings_window'),
    closeWindow: call('close_current_window'),
    openControls: call('open_controls_window'),
    openExporter: (queueData) => invoke('open_export_window', { queueData }),
    requestExportData: call('get_export_data'),
    resizeWindow: (w, h) => invoke('resize_window_command', { width: w, height: h }),
    resizePhotoshopWindow: (appHeight) => invoke('setup_photoshop_layout', { appHeight }),
    logOutApp: call('logout_app'),

    // Settings, folders and session data
    getGlobalSettings: call('get_global_settings'),
    saveGlobalSettings: (settings) => invoke('save_global_settings', { settings }),
    getSubFolder: (folderPath, recursive = false) => invoke('get_sub_folders', { folderPath, recursive }),
    getCloudSizes: call('get_cached_sizes'),
    userDetails: call('get_user_details'),

    // Photos and used marks
    getThumbnails: (folderPath) => invoke('get_thumbnails', { folderPath }),
    getPsdThumbnail: (filePath) => invoke('get_psd_thumbnail', { filePath }),
    getUsedImages: (folderPath) => invoke('get_used_images', { folderPath }),
    markUsedImages: (folderPath, images) => invoke('mark_images_used', { folderPath, imagePaths: images }),
    removeUsedImages: (folderPath, images) => invoke('remove_images_used', { folderPath, imagePaths: images }),

    // Templates, favourites and AI designer state
    getTemplates: (basePath) => invoke('get_templates', { basePath }),
    getUsedTemplates: (folderPath) => invoke('get_used_templates', { folderPath }),
    markUsedTemplates: (folderPath, templates) =>
      invoke('mark_templates_used', { folderPath, templatePaths: templates }),
    markUnUsedTemplates: (folderPath, templates) =>
      invoke('mark_templates_unused', { folderPath, templatePaths: templates }),
    saveFavoriteTemplate: (folderPath, favArray) => invoke('save_favorite_template', { folderPath, favArray }),
    loadFavoriteTemplate: (folderPath) => invoke('load_favorite_template', { folderPath }),
    updateAiDesignerState: (folderPath, data) => invoke('save_ai_designer_state', { folderPath, data }),
    getAiDesignerState: (folderPath) => invoke('get_ai_designer_state', { folderPath }),

    // Photoshop through the Engine
    DefaultFill: (payload) => invoke('default_fill', { payload }),
    bgChange: (payload) => invoke('bg_change', { payload }),
    aiMagic: (payload) => invoke('ai_magic', { payload }),
    saveManualPSD: (payload) => invoke('save_manual_psd', { payload }),
    savePSD: (payload) => invoke('save_psd', { payload }),
    addClipOrText: (payload) => invoke('add_clip_or_text', { payload }),
    change_Image: (payload) => invoke('change_image', { payload }),
    replaceImage: (payload) => invoke('replace_image', { payload }),
    albumExport: (payload) => invoke('album_export', { payload }),
    photoshopStatus: call('photoshop_status'),
    swapImages: call('swap_images'),

    // Retouch
    selectRetouchTarget: (mode) => invoke('select_retouch_target', { mode }),
    smoothImage: (payload) => invoke('single_smooth_action', { payload }),
    bulkSmoothImage: (payload) => invoke('bulk_process', { payload }),
    getBulkStatus: call('get_bulk_progress'),
    stopBulkAction: call('stop_bulk_progress'),
    saveFinalImage: (record) => invoke('save_final_image', record),

    // Cloud projects and sync
    createCloudProject: (payload) => invoke('db_create_project', { payload }),
    getCloudProjects: call('db_get_projects'),
    getQrCode: (bucket) => invoke('get_qr_code', { bucket }),
    getBaseUrl: call('get_base_url'),
    manualServerSync: call('manual_server_sync'),
    startCloudSync: (payload) => invoke('start_cloud_sync', { payload }),
    getSyncStatus: (projectId) => invoke('get_sync_status', { projectId }),
    updateCloudProject: (payload) => invoke('db_update_project', { payload }),
    deleteCloudProject: (payload) => invoke('db_delete_project', { payload }),
    scanFolder: (path) => invoke('scan_local_folder', { path }),
    fetchCloudInfo: call('fetch_cloud_info'),
    fetchEventType: call('fetch_function_type'),
    paymentCheckOutById: (bucketId) => invoke('check_out_by_bucket_id', { bucketId }),
    extractSelectedImages: (selectedPath) => invoke('copy_selected_images', { projectRootStr: selectedPath }),

    // Watermark
    exportWatermarkImage: (dataURL, filePath) => invoke('export_watermark_image', { dataUrl: dataURL, filePath }),
    getFolderImages: (path) => invoke('get_folder_images', { folderPath: path }),
    batchWatermark: (record) =>
      invoke('save_batch_image', { dataUrl: record.dataURL, fileName: record.fileName, rootPath: record.rootPath }),
    saveBatchImage: (record) => invoke('save_batch_image', record),

    // Dialog command: members the caller left out stay out of the record.
    universalDialog: (options) => {
      const o = options || {};
      const args = {};
      for (const key of ['mode', 'filterName', 'extensions']) {
        if (o[key] !== undefined) args[key] = o[key];
      }
      return invoke('universal_dialog', args);
    },

    // Converter
    getFileSize: (filePath) => invoke('get_file_size', { filePath }),
    exportPsdToImage: (filePath, outputDir, format) =>
      invoke('export_psd_to_image', { filePath, outputDir, outputFormat: format }),
    startPsdConversion: (payload) => invoke('start_psd_conversion', { payload }),
    checkPsdProgress: (taskId) => invoke('check_psd_progress', { taskId }),

    // QR albums
    getQrAlbums: call('fetch_qr_albums'),
    fetchMusicList: call('fetch_music_list'),
    fetchPhotographersList: call('fetch_photographers_list'),
    fetchStates: call('fetch_states'),
    fetchCities: (stateCd) => invoke('fetch_cities', { stateCd }),
    addPhotographer: (payload) => invoke('add_photographer', { payload }),
    createQrAlbum: (albumData) => invoke('create_qr_album', { payload: albumData }),
    updateQrAlbum: (payload) => invoke('update_qr_details', { payload }),

    // Dialogs of the dialog plug-in, asset URLs and events
    selectFolder: () => shell.dialog.open({ directory: true, multiple: false }),
    saveFileDialog: (defaultName = 'Pelnara_HD_Watermark.jpg') =>
      shell.dialog.save({ defaultPath: defaultName, filters: [{ name: 'JPEG Image', extensions: ['jpg', 'jpeg'] }] }),
    openFileDialog: (extensions = ['psd', 'pdf', 'jpg', 'jpeg', 'png', 'cr2', 'nef', 'arw'], name = 'All Supported') =>
      shell.dialog.open({ multiple: true, filters: [{ name, extensions }] }),
    convertSrc: (path) => shell.core.convertFileSrc(path),
    emitEvent: (name, data) => shell.event.emit(name, data),
    onEvent: (name, callback) => onPayload(name, callback),
    on: (channel, callback) => onPayload(channel, callback),
    onSettingsChanged: (callback) => onPayload('refresh-selectors', callback),
    onRefreshSelectors: (callback) => { listen('refresh-selectors', callback); },
    onProgress: (callback) => onPayload('extraction-progress', callback),
  };
})();
